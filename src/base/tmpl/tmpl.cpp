/*
 * Turns template text into a shared, immutable program and runs it. Parse builds a new program
 * from the current name, functions and mode, then applies either the escaping pass or the plain
 * text pass. Funcs and TextMode therefore have to come first, as a later call affects only the
 * next Parse. Both Execute forms only read the program and fail if there is none.
 */
#include "base/tmpl/tmpl.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/tmpl/internal.h"

namespace tmpl {

Template::Template(std::string name) : name_(std::move(name)) {}
Template::~Template() = default;
Template::Template(const Template&) = default;
Template& Template::operator=(const Template&) = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

Template& Template::Funcs(FuncMap funcs) {
  for (auto& [name, fn] : funcs) funcs_[name] = std::move(fn);
  return *this;
}

Template& Template::TextMode() {
  text_ = true;
  // A "json" registered earlier through Funcs is kept.
  if (!funcs_.contains("json")) {
    funcs_["json"] = [](const std::vector<Value>& args) -> absl::StatusOr<Value> {
      if (args.size() != 1) return absl::InvalidArgumentError("json takes one argument");
      std::string out;
      AppendJSON(&out, args[0]);
      return Value::Text(std::move(out));
    };
  }
  return *this;
}

absl::Status Template::Parse(std::string_view text) {
  auto prog = std::make_shared<internal::Program>();
  prog->name = name_;
  prog->source = std::string(text);
  prog->funcs = funcs_;
  // Parses the program's own copy of the text, not the caller's view, which may end sooner.
  absl::Status s = internal::ParseInto(prog.get(), prog->source);
  if (s.ok()) s = text_ ? internal::PlainProgram(prog.get()) : internal::EscapeProgram(prog.get());
  if (!s.ok()) return s;
  // Reached only on success, so a failed parse leaves the previous program in place, and copies of
  // this template keep the one they share.
  program_ = std::move(prog);
  return absl::OkStatus();
}

absl::Status Template::ParseFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return absl::NotFoundError(absl::StrFormat("open %s: %s", path, std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    return absl::DataLossError(absl::StrFormat("read %s: %s", path, std::strerror(errno)));
  }
  return Parse(text.str());
}

absl::Status Template::Execute(std::string* out, const Value& root) const {
  if (program_ == nullptr) return Unparsed();
  return internal::ExecuteProgram(*program_, out, root);
}

absl::Status Template::ExecuteTo(const Writer& write, const Value& root, size_t chunk) const {
  if (program_ == nullptr) return Unparsed();
  return internal::ExecuteProgramTo(*program_, write, chunk, root);
}

absl::Status Template::Unparsed() const {
  return absl::FailedPreconditionError(
      absl::StrFormat("template: %s: %s is an incomplete or empty template", name_, name_));
}

}  // namespace tmpl
