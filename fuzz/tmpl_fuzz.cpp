// The template engine over arbitrary template text: parsing and the escaping
// analysis, then an execution over a fixed value with the dashboard's
// functions' shapes. Errors are fine; crashes, leaks and hangs are not.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "base/tmpl/tmpl.h"

namespace {

const tmpl::Value& Root() {
  static const tmpl::Value* root = [] {
    using tmpl::Value;
    Value labels = Value::MakeList({Value::MakeRecord({{"Name", Value::Text("instance")},
                                                       {"Alias", Value::Text("实例")},
                                                       {"Value", Value::Text("</script><b>\"'&")}})});
    Value metric = Value::MakeRecord({{"Name", Value::Text("cpu")},
                                      {"Value", Value::Float(0.0 / 0.0)},
                                      {"Threshold", Value::Float(80)},
                                      {"Count", Value::Int(-3)},
                                      {"Ok", Value::Bool(true)},
                                      {"Labels", labels}});
    return new Value(Value::MakeRecord({
        {"Project", Value::Text("p<r>oj")},
        {"Items", Value::MakeList({metric, metric, Value(), Value::Int(7)})},
        {"Groups", Value::MakeMap({{"a", metric}, {"b", Value::Text("javascript:alert(1)")}})},
        {"Chart", Value::Script("[1,2,3]")},
        {"Timestamp", Value::Time(absl::FromUnixSeconds(1700000000), absl::UTCTimeZone())},
        {"Inf", Value::Float(1.0 / 0.0)},
    }));
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  tmpl::Template t("fuzz.html");
  t.Funcs({{"now", [](const std::vector<tmpl::Value>&) -> absl::StatusOr<tmpl::Value> {
              return tmpl::Value::Time(absl::FromUnixSeconds(1700000000), absl::UTCTimeZone());
            }}});
  if (!t.Parse(text).ok()) return 0;
  std::string out;
  (void)t.Execute(&out, Root());  // errors are an expected outcome
  return 0;
}
