// Text mode: templates whose output is not HTML (JSON bodies, plain text)
// print every value as it is, and gain "json", which writes any value as a
// JSON literal so that values can be placed into JSON output safely.

#include <map>
#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "base/json/json.h"
#include "base/textform/textform.h"
#include "base/tmpl/internal.h"

namespace tmpl {

namespace {

// Plain JSON: NaN and the infinities have no JSON number, so they are
// written as their text form in a string; times in RFC 3339.
struct JsonForm {
  static void Float(std::string* out, double v) {
    if (!json::AppendNumber(out, v)) json::AppendString(out, textform::Float(v));
  }
  static void String(std::string* out, std::string_view s) { json::AppendString(out, s); }
  static void Time(std::string* out, const Value& v) {
    json::AppendString(out, absl::FormatTime(absl::RFC3339_full, v.AsTime(), v.AsZone()));
  }
};

}  // namespace

void AppendJSON(std::string* out, const Value& v) { internal::AppendJsonShaped(out, v, JsonForm{}); }

namespace internal {

namespace {

absl::Status Link(Program* prog, const std::map<const Tree*, int>& index, const NodeList& list, Instance* inst) {
  for (const auto& n : list) {
    if (n->type == Node::Type::kTemplate) {
      auto it = prog->trees.find(n->text);
      if (it == prog->trees.end()) {
        return absl::InvalidArgumentError(
            absl::StrCat(prog->Location(n->pos), "no such template ", textform::Quote(n->text)));
      }
      inst->decisions[n->id].callee = index.at(it->second.get());
    }
    if (absl::Status s = Link(prog, index, n->list, inst); !s.ok()) return s;
    if (absl::Status s = Link(prog, index, n->else_list, inst); !s.ok()) return s;
  }
  return absl::OkStatus();
}

}  // namespace

// One instance per tree, every value printed unchanged.
absl::Status PlainProgram(Program* prog) {
  auto main = prog->trees.find(prog->name);
  if (main == prog->trees.end()) return absl::InvalidArgumentError(prog->Location(-1) + "no template body");
  std::map<const Tree*, int> index;
  for (const auto& [name, tree] : prog->trees) {
    index[tree.get()] = static_cast<int>(prog->instances.size());
    auto inst = std::make_unique<Instance>();
    inst->tree = tree.get();
    inst->decisions.resize(tree->node_count);
    prog->instances.push_back(std::move(inst));
  }
  for (const auto& inst : prog->instances) {
    if (absl::Status s = Link(prog, index, inst->tree->root, inst.get()); !s.ok()) return s;
  }
  prog->main_instance = index.at(main->second.get());
  return absl::OkStatus();
}

}  // namespace internal
}  // namespace tmpl
