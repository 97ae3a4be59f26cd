/*
 * Runs one blocking POST per call on a libcurl handle of its own, so calls share only the one-time
 * library setup; collect fills the response during the transfer, whose code is judged before the
 * HTTP status.
 */
#include "codecs/CurlWrapper.h"

#include "base/RyClock.h"
#include "base/RyClockPace.h"

#include <curl/curl.h>

#include <mutex>

namespace {

constexpr int64_t kConnectMs = 30 * 1000;
constexpr int64_t kExchangeMs = 300 * 1000;
constexpr size_t kMaxResponseBytes = size_t(16) << 20;

// Threads whose first calls coincide wait here until the single setup is done.
void initializeOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t count, void* out) {
    std::string& response = *static_cast<std::string*>(out);
    const size_t bytes = size * count;
    // What is held never passes the limit, so the subtraction cannot wrap: with 10 bytes of room
    // left, a piece of 11 is dropped whole and the call returns -1, earlier pieces staying in
    // response.
    if (bytes > kMaxResponseBytes - response.size()) return 0; // ends the transfer
    response.append(data, bytes);
    return bytes;
}

} // namespace

int GetCurlResponse5(const std::string& url, const std::string& body, const std::string&, std::string& response,
                     int& transportCode) {
    initializeOnce();
    response.clear();
    CURL* curl = curl_easy_init();
    if (!curl) {
        transportCode = CURLE_FAILED_INIT;
        return -1;
    }
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/xml; charset=utf-8");
    headers = curl_slist_append(headers, "Expect:"); // the body goes at once, no 100-continue round
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must stay unchanged until the transfer
    // ends; the explicit size lets NUL bytes through.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ryclock::installedRealMs(kConnectMs)));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(ryclock::installedRealMs(kExchangeMs)));
    const CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    transportCode = static_cast<int>(code);
    // A transfer that breaks off after a 200 header still gives -1.
    if (code != CURLE_OK) return -1;
    return status >= 200 && status < 300 ? 0 : -2;
}
