/*
 * Times HTTP GET requests over one reused libcurl handle and offers small helpers for the
 * benchmarks. Get hands libcurl a sink, Collect counts the received bytes through it and stores
 * the body on request, and a failed transfer leaves the status at 0. WaitUntilServing relies on
 * that 0 to tell no answer from an HTTP error.
 */
#include "harness.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace bench {

void Die(const std::string& message) {
  std::fprintf(stderr, "workload_bench: %s\n", message.c_str());
  std::exit(1);
}

namespace {

struct Sink {
  HttpResult* result;
  bool keep_body;
};

// Returning any other count than size * n would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  sink->result->body_bytes += size * n;
  if (sink->keep_body) sink->result->body.append(data, size * n);
  return size * n;
}

}  // namespace

HttpClient::HttpClient() : handle_(curl_easy_init()) {
  CURL* h = static_cast<CURL*>(handle_);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  // Keeps libcurl from using signals, which do not work well with clients in several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }

HttpResult HttpClient::Get(const std::string& url, bool keep_body) {
  CURL* h = static_cast<CURL*>(handle_);
  HttpResult r;
  Sink sink{&r, keep_body};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // The sink lives on this call's stack, so the pointer is set anew for each request.
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  double start = Now();
  CURLcode rc = curl_easy_perform(h);
  r.seconds = Now() - start;
  if (rc != CURLE_OK) return r;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    r.location = location;
  }
  return r;
}

bool WaitUntilServing(const std::string& url, double seconds) {
  HttpClient client;
  double deadline = Now() + seconds;
  while (Now() < deadline) {
    if (client.Get(url).status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

long FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

}  // namespace bench
