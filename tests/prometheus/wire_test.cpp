/*
 * Checks the two ends of a Prometheus query without a server: building the request parts and
 * turning an HTTP answer into a result. On the way out, Endpoint joins an API path to a parsed
 * address, while FormatTime and FormatDuration write seconds as text. On the way back,
 * EvaluateAnswer takes the status code and the body and yields either a QueryResult or a status
 * whose message is compared word for word. Decoded results are mostly compared through
 * FormatResult and KindName, so a change in those log texts shows up here too; the label sets and
 * warnings are compared directly.
 */
#include "prometheus/wire.h"

#include <string>

#include "gtest/gtest.h"

namespace prometheus::internal {
namespace {

// Each address goes through url::Parse, then Endpoint, and is compared as the printed URL, so the
// table covers parsing, joining and printing together.
TEST(Endpoint, PathJoinedUnderTheAddress) {
  struct Case {
    std::string address;
    std::string want;
  };
  // Slashes at the end of the address collapse into the single one that starts the API path. Dot
  // segments are resolved: in /a/./b/../prom the "." goes and ".." cancels b, leaving /a/prom,
  // while ".." at the root has nothing to remove. User info and the escape %20 come through
  // unchanged, and a query stays behind the longer path. In localhost:9090 there is no "//", so by
  // URL syntax localhost is the scheme; that address comes back without the API path.
  const Case kCases[] = {
      {"http://prom:9090", "http://prom:9090/api/v1/query"},
      {"http://prom:9090/", "http://prom:9090/api/v1/query"},
      {"http://prom:9090///", "http://prom:9090/api/v1/query"},
      {"http://prom:9090/prom/", "http://prom:9090/prom/api/v1/query"},
      {"http://prom:9090/prom//", "http://prom:9090/prom/api/v1/query"},
      {"http://prom:9090/a/./b/../prom", "http://prom:9090/a/prom/api/v1/query"},
      {"http://prom:9090/../x", "http://prom:9090/x/api/v1/query"},
      {"https://u:p@prom:9090/my%20prom/?x=1", "https://u:p@prom:9090/my%20prom/api/v1/query?x=1"},
      {"", "/api/v1/query"},
      {"localhost:9090", "localhost:9090"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.address);
    absl::StatusOr<url::URL> u = url::Parse(c.address);
    // An ASSERT rather than an EXPECT, because the next line dereferences u, which holds no URL
    // when parsing failed.
    ASSERT_TRUE(u.ok()) << u.status();
    EXPECT_EQ(Endpoint(*u, "/api/v1/query").String(), c.want);
  }
  absl::StatusOr<url::URL> u = url::Parse("http://prom:9090/prom/");
  ASSERT_TRUE(u.ok());
  // The address's own /prom/ prefix must survive for the range path as well, so the API path is
  // appended even though it starts with a slash.
  EXPECT_EQ(Endpoint(*u, "/api/v1/query_range").String(), "http://prom:9090/prom/api/v1/query_range");
}

// Times and durations are both written as decimal seconds, with no trailing zeros and no exponent.
TEST(FormatTime, Cases) {
  struct Case {
    absl::Time in;
    std::string want;
  };
  // The nanosecond case shows the precision of a double: near 1.7e9 neighbouring values lie 2^-22
  // apart, about 0.00000024, so seven decimals are enough to tell them apart and the final 89 of
  // .123456789 is lost. One nanosecond still prints in full, as 0.000000001 and not 1e-09. Times
  // before the epoch carry a minus sign.
  const Case kCases[] = {
      {absl::FromUnixSeconds(1700000000), "1700000000"},
      {absl::FromUnixMillis(1700000000250), "1700000000.25"},
      {absl::FromUnixNanos(1700000000123456789), "1700000000.1234567"},
      {absl::FromUnixNanos(1), "0.000000001"},
      {absl::UnixEpoch(), "0"},
      {absl::FromUnixMillis(-500), "-0.5"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(internal::FormatTime(c.in), c.want);
  }
  EXPECT_EQ(internal::FormatDuration(absl::Hours(1)), "3600");
  EXPECT_EQ(internal::FormatDuration(absl::Milliseconds(1500)), "1.5");
}

// Successful answers, shown in their log text form.
TEST(EvaluateAnswer, Decodes) {
  // The kind is compared apart from the text because an empty vector prints as an empty string,
  // which says nothing about its type.
  struct Case {
    std::string name;
    std::string body;
    std::string kind;
    std::string text;
  };
  // Sample values arrive as quoted strings, so NaN and the infinities can be carried, and "1e3"
  // prints as 1000. Timestamps are cut to the millisecond, not rounded: 1700000000.1239 becomes
  // .123, not .124. A null result counts as an empty vector, and a series without points still
  // prints its header. With "result" ahead of "resultType", the decoder meets the data before it
  // knows its type, so it must not depend on the order of fields.
  const Case kCases[] = {
      {"vector with special values",
       R"({"status":"success","data":{"resultType":"vector","result":[
           {"metric":{"job":"b","__name__":"up"},"value":[1700000000.123,"NaN"]},
           {"metric":{},"value":[1700000000,"+Inf"]},
           {"metric":{"a":"x"},"value":[1700000000.5,"-Inf"]},
           {"metric":{"a":"y\u00e9\n"},"value":[1700000000,"1e3"]}]}})",
       "vector",
       "up{job=\"b\"} => NaN @[1700000000.123]\n{} => +Inf @[1700000000]\n"
       "{a=\"x\"} => -Inf @[1700000000.5]\n{a=\"yé\\n\"} => 1000 @[1700000000]"},
      {"empty vector", R"({"status":"success","data":{"resultType":"vector","result":[]}})", "vector", ""},
      {"null vector", R"({"status":"success","data":{"resultType":"vector","result":null}})", "vector", ""},
      {"repeated label: the last counts",
       R"({"status":"success","data":{"resultType":"vector","result":[
           {"metric":{"job":"a","job":"b"},"value":[1,"2"]}]}})",
       "vector", "{job=\"b\"} => 2 @[1]"},
      {"fields in any order",
       R"({"data":{"result":[1700000000,"0.5"],"resultType":"scalar"},"status":"success"})", "scalar",
       "scalar: 0.5 @[1700000000]"},
      {"matrix",
       R"({"status":"success","data":{"resultType":"matrix","result":[
           {"metric":{"__name__":"up","i":"a"},"values":[[1700000000,"1"],[1700003600,"2.5"]]},
           {"metric":{"i":"b"},"values":[]}]}})",
       "matrix", "up{i=\"a\"} =>\n1 @[1700000000]\n2.5 @[1700003600]\n{i=\"b\"} =>\n"},
      {"scalar", R"({"status":"success","data":{"resultType":"scalar","result":[1700000000,"42"]}})", "scalar",
       "scalar: 42 @[1700000000]"},
      {"digits below the millisecond dropped",
       R"({"status":"success","data":{"resultType":"scalar","result":[1700000000.1239,"1"]}})", "scalar",
       "scalar: 1 @[1700000000.123]"},
      {"warnings kept beside the result",
       R"({"status":"success","warnings":["w1"],"data":{"resultType":"vector","result":[]}})", "vector", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // EvaluateAnswer takes a pointer to a mutable string. The copy leaves c.body untouched as the
    // reference for the comparison after the call.
    std::string body = c.body;
    absl::StatusOr<QueryResult> r = EvaluateAnswer(200, &body);
    ASSERT_TRUE(r.ok()) << r.status();
    EXPECT_EQ(KindName(r->result), c.kind);
    EXPECT_EQ(FormatResult(r->result), c.text);
    EXPECT_EQ(body, c.body) << "the body's content must stay as it was";
  }

  // The text form leaves warnings out, so the table's warnings case shows only that they do not
  // disturb the result. Here the list itself is checked, in the order it was sent.
  std::string body = R"({"status":"success","warnings":["w1","w2"],"data":{"resultType":"vector","result":[]}})";
  absl::StatusOr<QueryResult> r = EvaluateAnswer(200, &body);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->warnings, (std::vector<std::string>{"w1", "w2"}));
}

// The decoded label sets themselves: sorted by name (the text form sorts its
// pairs on its own and would hide the order), of repeated names the last.
TEST(EvaluateAnswer, LabelSetsSortedByName) {
  struct Case {
    std::string metric;
    LabelSet want;
  };
  // Order goes by bytes, not by alphabet: "Z" (0x5A) precedes "_" (0x5F), which precedes "a"
  // (0x61), and "é", starting with 0xC3, follows ASCII names. A name sorts before longer ones it
  // begins, so "a" precedes "a1". With b:1, a:2, b:3, a:4, c:5 the last value of each name
  // remains: a=4, b=3, c=5. A null value keeps its label with empty text, an empty name is kept,
  // and a null metric equals an empty one.
  const Case kCases[] = {
      {R"({"Zone":"z","__name__":"up","job":"j"})", {{"Zone", "z"}, {"__name__", "up"}, {"job", "j"}}},
      {R"({"job":"j","__name__":"up"})", {{"__name__", "up"}, {"job", "j"}}},
      {R"({"a1":"x","a":"y"})", {{"a", "y"}, {"a1", "x"}}},
      {R"({"ab":"1","a":"2"})", {{"a", "2"}, {"ab", "1"}}},
      {R"({"é":"1","a":"2"})", {{"a", "2"}, {"\xc3\xa9", "1"}}},
      {R"({"a":"1","b":"2","a":"3"})", {{"a", "3"}, {"b", "2"}}},
      {R"({"b":"1","a":"2","b":"3","a":"4","c":"5"})", {{"a", "4"}, {"b", "3"}, {"c", "5"}}},
      {R"({"a":"1","a":"2"})", {{"a", "2"}}},
      {R"({"a":null,"b":"x"})", {{"a", ""}, {"b", "x"}}},
      {R"({"":"e","a":"1"})", {{"", "e"}, {"a", "1"}}},
      {R"({})", {}},
      {R"(null)", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.metric);
    // The same metric object is placed first in a vector and then in a matrix, since both result
    // types must give equal label sets.
    std::string body = R"({"status":"success","data":{"resultType":"vector","result":[{"metric":)" + c.metric +
                       R"(,"value":[1,"1"]}]}})";
    absl::StatusOr<QueryResult> r = EvaluateAnswer(200, &body);
    ASSERT_TRUE(r.ok()) << r.status();
    // std::get throws if the result holds another type. The reference points into r, so it must
    // not be used once r is assigned the matrix answer below.
    const auto& samples = std::get<Vector>(r->result).samples;
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0].metric, c.want);

    body = R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":)" + c.metric +
           R"(,"values":[[1,"1"]]}]}})";
    r = EvaluateAnswer(200, &body);
    ASSERT_TRUE(r.ok()) << r.status();
    const auto& series = std::get<Matrix>(r->result).series;
    ASSERT_EQ(series.size(), 1u);
    EXPECT_EQ(series[0].metric, c.want);
  }
}

// Answers whose envelope is in order but whose data cannot be used.
TEST(EvaluateAnswer, RefusesData) {
  // These messages carry no "bad_response: " prefix, unlike those for a broken envelope in
  // ErrorTable.
  struct Case {
    std::string body;
    std::string want;
  };
  // A type can be refused in two ways: "string" is recognised but not accepted here, while
  // "histogram" is not known at all. A missing type, or null data, is reported as <ValNone>;
  // leaving out "data" or "result" altogether reads as JSON that ended early. Further down, the
  // message names the innermost part that failed, such as label value, sample pair or series
  // values. One bad label or sample refuses the whole answer, even after good ones, as with b:"1"
  // followed by a:true.
  const Case kCases[] = {
      {R"({"status":"success","data":{"resultType":"string","result":[1,"x"]}})",
       R"(unexpected value type "string")"},
      {R"({"status":"success","data":{"resultType":"histogram","result":[]}})",
       R"(unknown value type "histogram")"},
      {R"({"status":"success","data":{"result":[]}})", R"(unexpected value type "<ValNone>")"},
      {R"({"status":"success","data":null})", R"(unexpected value type "<ValNone>")"},
      {R"({"status":"success"})", "unexpected end of JSON input"},
      {R"({"status":"success","data":{"resultType":"vector"}})", "unexpected end of JSON input"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,2]}]}})",
       "sample value must be a quoted string"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"abc"]}]}})",
       R"(strconv.ParseFloat: parsing "abc": invalid syntax)"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"1e999"]}]}})",
       R"(strconv.ParseFloat: parsing "1e999": value out of range)"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":1},"value":[1,"1"]}]}})",
       "json: cannot unmarshal number into label value of type string"},
      {R"({"status":"success","data":{"resultType":"matrix","result":{}}})",
       "json: cannot unmarshal object into matrix"},
      {R"({"status":"success","data":[]})", "json: cannot unmarshal array into query data"},
      {R"({"status":"success","data":{"resultType":5,"result":[]}})",
       "json: cannot unmarshal number into result type of type string"},
      {R"({"status":"success","data":{"resultType":"vector","result":[5]}})",
       "json: cannot unmarshal number into sample"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":[],"value":[1,"1"]}]}})",
       "json: cannot unmarshal array into label set"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"b":"1","a":true},"value":[1,"1"]}]}})",
       "json: cannot unmarshal bool into label value of type string"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":{}}]}})",
       "json: cannot unmarshal object into sample pair"},
      {R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":["1","1"]}]}})",
       "json: cannot unmarshal string into sample timestamp"},
      {R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{},"values":{}}]}})",
       "json: cannot unmarshal object into series values"},
      {R"({"status":"success","data":{"resultType":"matrix","result":[{"metric":{"a":"1"},"values":[[1,"x"]]}]}})",
       R"(strconv.ParseFloat: parsing "x": invalid syntax)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    std::string body = c.body;
    absl::StatusOr<QueryResult> r = EvaluateAnswer(200, &body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(std::string(r.status().message()), c.want);
  }

  // Tiny values read as what they round to.
  std::string body =
      R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"1e-999"]}]}})";
  // Underflow is accepted where overflow is not: "1e-999" gives 0, while "1e999" in the table
  // above is an error.
  absl::StatusOr<QueryResult> r = EvaluateAnswer(200, &body);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(FormatResult(r->result), "{} => 0 @[1]");
}

// Status codes and envelopes: the texts operators see in the log.
TEST(EvaluateAnswer, ErrorTable) {
  // A body that is valid by itself. Paired with 400, 422 and 499 it shows that the status code can
  // turn it into an error.
  const std::string success = R"({"status":"success","data":{"resultType":"vector","result":[]}})";
  // The JSON decoder's message for a body that breaks off or runs on.
  const std::string kImproper =
      "The JSON document has an improper structure: missing or superfluous commas, braces, missing keys, etc.";
  struct Case {
    int code;
    std::string body;
    std::string want;
  };
  // For 200, 400 and 422 the body is decoded, so a broken one gives bad_response with the JSON
  // message, and a success body under 400 or 422 is inconsistent. An empty body under 204 fails
  // without the prefix that the same body gets under 200. The other 4xx and the 5xx cases report
  // the code alone: under 500 even a well-formed error body with "boom" is not quoted. Codes
  // outside these ranges, 302 and 600, are bad response codes.
  const Case kCases[] = {
      {200, R"({"status":"error","errorType":"bad_data","error":"parse error at char 4"})",
       "bad_data: parse error at char 4"},
      {422, R"({"status":"error","errorType":"execution","error":"query timed out"})",
       "execution: query timed out"},
      {400, success, "bad_response: inconsistent body for response code"},
      {422, success, "bad_response: inconsistent body for response code"},
      {200, "<html>bad gateway</html>", "bad_response: invalid character '<' looking for beginning of value"},
      {400, "Bad Request", "bad_response: invalid character 'B' looking for beginning of value"},
      {200, "", "bad_response: unexpected end of JSON input"},
      {200, "  \n", "bad_response: unexpected end of JSON input"},
      {200, "[1]", "bad_response: json: cannot unmarshal array into response envelope"},
      {200, R"({"status":5})", "bad_response: json: cannot unmarshal number into field status of type string"},
      {200, R"({"status":"error","errorType":"bad_data","error":5})",
       "bad_response: json: cannot unmarshal number into field error of type string"},
      {200, R"({"status":"success","warnings":"w","data":{"resultType":"vector","result":[]}})",
       "bad_response: json: cannot unmarshal string into field warnings of type []string"},
      {200, R"({"status":"success","warnings":[1],"data":{"resultType":"vector","result":[]}})",
       "bad_response: json: cannot unmarshal number into field warnings of type []string"},
      {200, R"({"status":"success","data":{"resultType":"vector","result":[]})", "bad_response: " + kImproper},
      {200, R"({"status":"success","data":{"resultType":"vector","result":[]}}})", "bad_response: " + kImproper},
      {200, R"({"status":"success","data":{"resultType":"vector","result":[]}} x)", "bad_response: " + kImproper},
      {200, R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"a":"\x"}}]}})",
       "bad_response: Problem while parsing a string"},
      {204, "", "unexpected end of JSON input"},
      {404, "404 page not found", "client_error: client error: 404"},
      {405, "", "client_error: client error: 405"},
      {499, success, "client_error: client error: 499"},
      {503, "", "server_error: server error: 503"},
      {500, R"({"status":"error","errorType":"internal","error":"boom"})", "server_error: server error: 500"},
      {302, "", "bad_response: bad response code 302"},
      {600, "", "bad_response: bad response code 600"},
  };
  for (const Case& c : kCases) {
    // The code is part of the trace because several cases share a body, which alone would not tell
    // them apart.
    SCOPED_TRACE(std::to_string(c.code) + " " + c.body);
    std::string body = c.body;
    absl::StatusOr<QueryResult> r = EvaluateAnswer(c.code, &body);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(std::string(r.status().message()), c.want);
  }
}

}  // namespace
}  // namespace prometheus::internal
