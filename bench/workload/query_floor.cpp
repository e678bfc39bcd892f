// query_floor: the least any client can spend on the queries of one report or
// one dashboard. One libcurl handle and its kept-alive connection send the
// given POST forms in sequence, each body is received and dropped.
//
//   query_floor URL PATH FORM_FILE
//
// FORM_FILE holds one form body per line, sent in order to URL+PATH. Prints
// "<seconds> <answer bytes>" for the whole sequence, the connection already
// open; exits 1 on any failure or any answer other than 200.

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

size_t Discard(char*, size_t size, size_t n, void* bytes) {
  *static_cast<size_t*>(bytes) += size * n;
  return size * n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: query_floor URL PATH FORM_FILE\n");
    return 2;
  }
  std::vector<std::string> forms;
  std::ifstream in(argv[3]);
  for (std::string line; std::getline(in, line);) forms.push_back(line);
  if (forms.empty()) {
    std::fprintf(stderr, "query_floor: no forms in %s\n", argv[3]);
    return 2;
  }
  const std::string url = std::string(argv[1]) + argv[2];

  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  size_t bytes = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");

  // promspect keeps its connection to Prometheus between requests, so the
  // floor opens its own with one untimed query before the clock starts.
  auto send = [&](const std::string& form) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.data());
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK || status != 200) {
      std::fprintf(stderr, "query_floor: %s: %s (status %ld)\n", url.c_str(), curl_easy_strerror(rc), status);
      std::exit(1);
    }
  };
  send(forms.front());
  bytes = 0;

  auto start = std::chrono::steady_clock::now();
  for (const std::string& form : forms) send(form);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.9f %zu\n", took.count(), bytes);
  curl_easy_cleanup(h);
  curl_global_cleanup();
  return 0;
}
