// The handler table and prefix stripping.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

#include "base/http/http.h"
#include "base/http/internal.h"
#include "base/log/log.h"

namespace http {

// Files the pattern under subtrees_ when it ends in '/' and under exact_ otherwise, once both
// lists have been searched for a duplicate.
void Mux::Handle(std::string pattern, Handler h) {
  if (pattern.empty() || pattern[0] != '/') {
    logging::Fatalf("http: invalid pattern %s", pattern);
  }
  if (!h) logging::Fatalf("http: nil handler for %s", pattern);
  auto same = [&](const Entry& e) { return e.pattern == pattern; };
  if (std::any_of(exact_.begin(), exact_.end(), same) ||
      std::any_of(subtrees_.begin(), subtrees_.end(), same)) {
    logging::Fatalf("http: multiple registrations for %s", pattern);
  }
  if (pattern.back() == '/') {
    // Longest first, so the first prefix match is the most specific one.
    auto at = std::find_if(subtrees_.begin(), subtrees_.end(), [&](const Entry& e) {
      // Strictly shorter, so patterns of equal length keep their order of registration; being
      // different texts, they cannot both start the same path.
      return e.pattern.size() < pattern.size();
    });
    subtrees_.insert(at, Entry{std::move(pattern), std::move(h)});
  } else {
    exact_.push_back(Entry{std::move(pattern), std::move(h)});
  }
}

const Mux::Entry* Mux::Match(std::string_view path) const {
  for (const Entry& e : exact_) {
    if (e.pattern == path) return &e;
  }
  for (const Entry& e : subtrees_) {
    // substr stops at the end of a short path, which then compares unequal. The '/' ending the
    // pattern keeps "/ab" out of "/a/".
    if (path.substr(0, e.pattern.size()) == e.pattern) return &e;
  }
  return nullptr;
}

void Mux::Serve(const Request& r, Response& w) const {
  if (r.target == "*") {
    w.SetHeader("Connection", "close");
    w.SetStatus(400);
    return;
  }
  const std::string clean = internal::CleanRequestPath(r.path);
  auto redirect = [&](const std::string& path) {
    // The path is in decoded form, so it is escaped again: a '?' within it becomes %3F instead of
    // starting a query.
    std::string url = internal::PathEscape(path);
    if (!r.query.empty()) url += "?" + r.query;
    Redirect(r, w, url, 301);
  };
  // A subtree root asked without its slash: send the client to the subtree,
  // unless the bare path is registered on its own.
  if (!std::any_of(exact_.begin(), exact_.end(),
                   [&](const Entry& e) { return e.pattern == clean; }) &&
      std::any_of(subtrees_.begin(), subtrees_.end(),
                  [&](const Entry& e) { return e.pattern == clean + "/"; })) {
    // Done before the cleaning redirect below, so that "/x/../a" reaches "/a/" in one step, not
    // two.
    redirect(clean + "/");
    return;
  }
  if (clean != r.path) {
    redirect(clean);
    return;
  }
  if (const Entry* e = Match(r.path)) {
    e->handler(r, w);
    return;
  }
  Error(w, "404 page not found", 404);
}

Handler Mux::AsHandler() const {
  // Holds a bare pointer: the Mux must outlive the handler and stay at its address.
  return [this](const Request& r, Response& w) { Serve(r, w); };
}

Handler StripPrefix(std::string prefix, Handler h) {
  if (prefix.empty()) return h;
  return [prefix = std::move(prefix), h = std::move(h)](const Request& r, Response& w) {
    auto has = [&](const std::string& s) {
      return s.compare(0, prefix.size(), prefix) == 0;
    };
    // Both forms must carry the prefix, as both are cut by its length: with "/api", a raw path of
    // "/%61pi/x" gets 404 although it decodes to "/api/x".
    if (!has(r.path) || (!r.raw_path.empty() && !has(r.raw_path))) {
      Error(w, "404 page not found", 404);
      return;
    }
    Request inner = r;
    inner.path.erase(0, prefix.size());
    if (!inner.raw_path.empty()) inner.raw_path.erase(0, prefix.size());
    h(inner, w);
  };
}

}  // namespace http
