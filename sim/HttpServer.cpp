/*
 * Answers HTTP/1.1 requests on the loopback address from a queue of prepared answers, all on one
 * background thread. That thread accepts a connection, reads a request from it, records the
 * request, takes the next answer and sends it, then reads on from the same connection until it
 * ends; another client waits in the listen backlog meanwhile. Test threads share the script, the
 * default answer and the recorded requests with it under one mutex. A pipe written by the
 * destructor sits in every poll beside the socket, so a stop interrupts a wait for a client or for
 * bytes.
 */
#include "sim/HttpServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Bounds on what one request may bring; a larger one ends the connection.
constexpr size_t kMaxHeaderBytes = 64 << 10;
constexpr size_t kMaxBodyBytes = size_t(64) << 20;

std::string lowercase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A text of blanks only gives an empty string. A trailing carriage return is stripped too, but a
// leading one is not.
std::string trimmed(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

// A send may take only part of the data, so the loop goes on from `sent` until all of it is handed
// over. MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
// end the whole process.
bool sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// A scripted status outside this list still goes out with its number, under the placeholder phrase
// "Status".
const char* reasonOf(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

} // namespace

HttpServer::HttpServer(int port) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error("http server: no socket");
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof address;
    // The pipe is made last, so a failure anywhere in this chain leaves just the socket to close.
    // That has to happen here, because the destructor does not run for an object whose constructor
    // throws.
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(wakeFds_, O_CLOEXEC) != 0) {
        ::close(listenFd_);
        throw std::runtime_error("http server: cannot listen on 127.0.0.1");
    }
    // Port 0 lets the system choose, so the real number comes from getsockname. The thread starts
    // last, when the descriptors it polls are ready.
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
}

// The wake byte is never read out of the pipe, so it stays readable and ends every later poll as
// well, whichever loop the thread is in. The descriptors are closed only after the join, since the
// thread uses them until then.
HttpServer::~HttpServer() {
    stopping_ = true;
    char wake = 1;
    (void)!::write(wakeFds_[1], &wake, 1);
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

std::string HttpServer::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void HttpServer::script(const std::vector<Answer>& answers) {
    std::lock_guard<std::mutex> hold(mutex_);
    script_.insert(script_.end(), answers.begin(), answers.end());
}

void HttpServer::setDefault(const Answer& answer) {
    std::lock_guard<std::mutex> hold(mutex_);
    default_ = answer;
}

std::vector<HttpServer::Request> HttpServer::requests() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_;
}

size_t HttpServer::requestCount() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return requests_.size();
}

void HttpServer::clearRequests() {
    std::lock_guard<std::mutex> hold(mutex_);
    requests_.clear();
}

// A scripted answer is used up by one request, even when it closes or hangs the connection; the
// default is handed out again and again.
HttpServer::Answer HttpServer::nextAnswer() {
    std::lock_guard<std::mutex> hold(mutex_);
    if (script_.empty()) return default_;
    Answer answer = script_.front();
    script_.pop_front();
    return answer;
}

void HttpServer::serve() {
    while (!stopping_) {
        pollfd waits[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        if (::poll(waits, 2, -1) <= 0) continue;
        // The stop is checked before the accept, so it wins over a client that is waiting at the
        // same moment.
        if (waits[1].revents) break;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        serveConnection(fd);
        ::close(fd);
    }
}

void HttpServer::serveConnection(int fd) {
    // Outlives the single request: bytes received beyond one request stay here and begin the next,
    // so pipelined requests are not lost.
    std::string pending;
    for (;;) {
        Request request;
        if (!readRequest(fd, pending, request)) return;
        {
            std::lock_guard<std::mutex> hold(mutex_);
            // Recorded before an answer is chosen, so a client that has its reply can count on
            // finding the request in requests().
            requests_.push_back(request);
        }
        const Answer answer = nextAnswer();
        if (answer.closeWithoutAnswer) return;
        if (answer.hang) {
            // Reads past whatever comes until the peer closes or the server stops.
            while (receive(fd, pending)) pending.clear();
            return;
        }
        std::string reply = "HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) +
                            "\r\nContent-Type: application/xml; charset=utf-8\r\nContent-Length: " +
                            std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
        if (!sendAll(fd, reply)) return;
    }
}

// Waits without a time limit for one chunk. A stop takes precedence over data that is ready, and a
// receive error counts as a closed peer.
bool HttpServer::receive(int fd, std::string& pending) {
    pollfd waits[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
    for (;;) {
        int rc = ::poll(waits, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || waits[1].revents) return false;
        break;
    }
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    pending.append(chunk, static_cast<size_t>(n));
    return true;
}

// Reads one request into `request`, with what is left of the bytes received in `pending`.
// False when the peer closed, the server stops, or the request is not one this server takes.
bool HttpServer::readRequest(int fd, std::string& pending, Request& request) {
    size_t headerEnd;
    // The size is tested before each receive, so the buffer can pass the 64 KiB bound by up to one
    // 16 KiB chunk before the request is turned down.
    while ((headerEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHeaderBytes || !receive(fd, pending)) return false;
    }
    const std::string head = pending.substr(0, headerEnd);
    pending.erase(0, headerEnd + 4);

    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    // For "GET / HTTP/1.1" the spaces are at 3 and 5, so the method is "GET" and the path is the
    // one character from 4. A line with fewer than two spaces is refused.
    size_t space1 = requestLine.find(' ');
    size_t space2 = requestLine.find(' ', space1 == std::string::npos ? 0 : space1 + 1);
    if (space1 == std::string::npos || space2 == std::string::npos) return false;
    request.method = requestLine.substr(0, space1);
    request.path = requestLine.substr(space1 + 1, space2 - space1 - 1);
    // `lineEnd` is the break before the header being read. In "GET / HTTP/1.1\r\nHost: a" it is
    // 14, the header starts at 16, and finding no further break makes this the last round. Lines
    // without a colon are skipped, and a repeated name keeps its last value.
    while (lineEnd != std::string::npos) {
        size_t next = head.find("\r\n", lineEnd + 2);
        const std::string line = head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) request.headers[lowercase(trimmed(line.substr(0, colon)))] = trimmed(line.substr(colon + 1));
        lineEnd = next;
    }
    // Without this the length would stay 0 and the bytes of a chunked body would be parsed as the
    // next request.
    if (request.headers.count("transfer-encoding")) return false; // only sized bodies are taken
    size_t bodyLength = 0;
    auto length = request.headers.find("content-length");
    if (length != request.headers.end()) {
        char* end = nullptr;
        unsigned long long value = std::strtoull(length->second.c_str(), &end, 10);
        // Refuses a value with no digits, with anything after them, or above the body bound.
        // Without the header the length stays 0 and the body is empty.
        if (end == length->second.c_str() || *end != '\0' || value > kMaxBodyBytes) return false;
        bodyLength = static_cast<size_t>(value);
    }
    auto expect = request.headers.find("expect");
    // Such a client may hold its body back until it sees this interim reply, so it must go out
    // before the wait for the body below.
    if (expect != request.headers.end() && lowercase(expect->second) == "100-continue" &&
        !sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n"))
        return false;
    while (pending.size() < bodyLength)
        if (!receive(fd, pending)) return false;
    request.body = pending.substr(0, bodyLength);
    pending.erase(0, bodyLength);
    return true;
}

} // namespace sim
