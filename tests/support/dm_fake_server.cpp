#include "support/dm_fake_server.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/loopback.h"

namespace kv::test {
namespace {

constexpr std::size_t kMaxBody = 16 * 1024 * 1024;

void send_bytes(int fd, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      return;
    }
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
}

void send_text(int fd, const std::string& text) { send_bytes(fd, text.data(), text.size()); }

std::string escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "name=text" for an element without element children, else "name{child;child}".
std::string tree_of(const xmlNode* parent) {
  std::string out;
  for (const xmlNode* n = parent->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    if (!out.empty()) out += ';';
    out += reinterpret_cast<const char*>(n->name);
    if (xmlFirstElementChild(const_cast<xmlNode*>(n)) != nullptr) {
      out += '{' + tree_of(n) + '}';
      continue;
    }
    xmlChar* text = xmlNodeGetContent(n);
    out += '=';
    out += text != nullptr ? reinterpret_cast<const char*>(text) : "";
    xmlFree(text);
  }
  return out;
}

// The strict reading of a deciphered "Request": well-formed, root "Request", element
// children only.
void read_document(DmRequest& request) {
  xmlDoc* doc =
      xmlReadMemory(request.document.data(), static_cast<int>(request.document.size()), nullptr,
                    nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return;
  xmlNode* root = xmlDocGetRootElement(doc);
  bool ok = root != nullptr && xmlStrcmp(root->name, BAD_CAST "Request") == 0;
  for (xmlNode* n = ok ? root->children : nullptr; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) {
      ok = false;
      continue;
    }
    xmlChar* text = xmlNodeGetContent(n);
    request.children.emplace_back(reinterpret_cast<const char*>(n->name),
                                  text != nullptr ? reinterpret_cast<const char*>(text) : "");
    xmlFree(text);
  }
  request.well_formed = ok;
  if (ok) request.tree = tree_of(root);
  xmlFreeDoc(doc);
}

}  // namespace

DmRequest dm_read_frame(std::span<const std::uint8_t> frame) {
  DmRequest request;
  const std::size_t head = std::min<std::size_t>(frame.size(), 12);
  request.header.assign(frame.begin(), frame.begin() + static_cast<long>(head));
  if (head == 12) request.code = request.header.substr(8, 4);
  request.body.assign(frame.begin() + static_cast<long>(head), frame.end());
  const auto plain = mc_decipher(request.body, msg_codec_settings());
  if (!plain) return request;
  request.deciphered = true;
  std::string text(plain->begin(), plain->end());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  request.document = std::move(text);
  read_document(request);
  return request;
}

namespace {

// Eight decimal digits, or -1.
long header_length(const std::uint8_t* header) {
  long value = 0;
  for (int i = 0; i < 8; ++i) {
    if (header[i] < '0' || header[i] > '9') return -1;
    value = value * 10 + (header[i] - '0');
  }
  return value;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string header_value(const std::string& head, const std::string& name) {
  const std::string low = lower(head);
  const std::size_t at = low.find("\r\n" + lower(name) + ":");
  if (at == std::string::npos) return {};
  const std::size_t start = at + 3 + name.size();
  const std::size_t end = head.find("\r\n", start);
  std::string value = head.substr(start, end - start);
  value.erase(0, value.find_first_not_of(' '));
  return value;
}

// The content of the part named "param" with file name "param"; headers out too.
std::optional<std::string> param_part(const std::string& body, const std::string& boundary,
                                      std::string* part_headers) {
  const std::string delimiter = "--" + boundary;
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    const std::size_t headers_at = at + delimiter.size() + 2;
    const std::size_t headers_end = body.find("\r\n\r\n", headers_at);
    if (headers_end == std::string::npos) return std::nullopt;
    const std::size_t content_at = headers_end + 4;
    const std::size_t next = body.find("\r\n" + delimiter, content_at);
    if (next == std::string::npos) return std::nullopt;
    const std::string headers = body.substr(headers_at, headers_end - headers_at);
    if (headers.find("name=\"param\"") != std::string::npos &&
        headers.find("filename=\"param\"") != std::string::npos) {
      *part_headers = headers;
      return body.substr(content_at, next - content_at);
    }
    at = next + 2;
  }
  return std::nullopt;
}

}  // namespace

std::string DmRequest::child(const std::string& name) const {
  for (const auto& [key, value] : children) {
    if (key == name) return value;
  }
  return "<absent>";
}

DmAnswer DmAnswer::response(std::string status, std::string document) {
  DmAnswer answer;
  answer.status = std::move(status);
  answer.document = std::move(document);
  return answer;
}

DmAnswer DmAnswer::bytes(Bytes raw, int http_code) {
  DmAnswer answer;
  answer.kind = Kind::raw;
  answer.raw = std::move(raw);
  answer.http_code = http_code;
  return answer;
}

DmAnswer DmAnswer::of(Kind kind) {
  DmAnswer answer;
  answer.kind = kind;
  return answer;
}

std::string dm_response(const std::vector<std::pair<std::string, std::string>>& children) {
  std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response>";
  for (const auto& [name, value] : children)
    text += "<" + name + ">" + escape(value) + "</" + name + ">";
  return text + "</Response>\n";
}

Bytes dm_reply_frame(const std::string& status, const std::string& document) {
  static thread_local std::mt19937 gen(std::random_device{}());
  std::uint8_t key[8];
  for (auto& b : key) b = static_cast<std::uint8_t>(gen());
  const Bytes body = mc_encipher(
      std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()),
      msg_codec_settings(), std::span<const std::uint8_t, 8>(key),
      static_cast<std::uint8_t>(gen()));
  char length[16];
  std::snprintf(length, sizeof length, "%08zu", body.size());
  const std::string head = std::string(length) + status;
  Bytes frame;
  frame.reserve(head.size() + body.size());
  for (const char c : head) frame.push_back(static_cast<std::uint8_t>(c));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

DmFakeServer::DmFakeServer(Mode mode) : mode_(mode) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int port = 0;
  listen_fd_ = bind_loopback(SOCK_STREAM, &port);
  if (listen_fd_ < 0 || ::listen(listen_fd_, 256) != 0) throw std::runtime_error("listen");
  port_ = port;
  acceptor_ = std::thread([this] { accept_loop(); });
}

DmFakeServer::~DmFakeServer() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_[1], &byte, 1);
  acceptor_.join();
  std::vector<Worker> workers;
  {
    const std::lock_guard lock(lock_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.thread.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string DmFakeServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/dm";
}

void DmFakeServer::set_script(DmScript script) {
  const std::lock_guard lock(lock_);
  script_ = std::move(script);
}

std::vector<DmRequest> DmFakeServer::requests() const {
  const std::lock_guard lock(lock_);
  return requests_;
}

int DmFakeServer::connections() const {
  const std::lock_guard lock(lock_);
  return connections_;
}

bool DmFakeServer::wait_requests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  return recorded_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

bool DmFakeServer::wait_peer_hangups(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  return recorded_.wait_for(lock, limit, [&] { return peer_hangups_ >= n; });
}

void DmFakeServer::accept_loop() {
  for (;;) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (entries[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const std::lock_guard lock(lock_);
    ++connections_;
    std::erase_if(workers_, [](Worker& worker) {
      if (!worker.done->load()) return false;
      worker.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({std::thread([this, fd, done] {
                          serve(fd);
                          done->store(true);
                        }),
                        done});
  }
}

void DmFakeServer::serve(int fd) {
  if (mode_ == Mode::tcp) {
    serve_tcp(fd);
  } else {
    serve_http(fd);
  }
  ::close(fd);
}

DmAnswer DmFakeServer::record(DmRequest request) {
  DmScript script;
  {
    const std::lock_guard lock(lock_);
    script = script_;
  }
  DmAnswer answer = script ? script(request) : DmAnswer();
  {
    const std::lock_guard lock(lock_);
    requests_.push_back(std::move(request));
  }
  recorded_.notify_all();
  return answer;
}

bool DmFakeServer::read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (entries[1].revents != 0) return false;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<std::size_t>(r);
  }
  return true;
}

// Holds the connection until the peer closes it or the server stops.
void DmFakeServer::hold(int fd) {
  for (;;) {
    pollfd entries[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0 && errno != EINTR) return;
    if (entries[1].revents != 0) return;
    if (entries[0].revents != 0) {
      std::uint8_t sink[256];
      if (::recv(fd, sink, sizeof sink, 0) <= 0) {
        const std::lock_guard lock(lock_);
        ++peer_hangups_;
        recorded_.notify_all();
        return;
      }
    }
  }
}

void DmFakeServer::serve_tcp(int fd) {
  std::uint8_t header[12];
  if (!read_exact(fd, header, sizeof header)) return;
  const long length = header_length(header);
  Bytes frame(header, header + 12);
  // A plain room query carries no length: the 16-byte packet is taken whole.
  if (length < 0) {
    frame.resize(16);
    if (!read_exact(fd, frame.data() + 12, 4)) return;
  } else if (static_cast<std::size_t>(length) <= kMaxBody) {
    frame.resize(12 + static_cast<std::size_t>(length));
    if (!read_exact(fd, frame.data() + 12, static_cast<std::size_t>(length))) return;
  }
  answer_tcp(fd, record(dm_read_frame(frame)));
}

void DmFakeServer::answer_tcp(int fd, const DmAnswer& answer) {
  using Kind = DmAnswer::Kind;
  switch (answer.kind) {
    case Kind::response: {
      const Bytes frame = dm_reply_frame(answer.status, answer.document);
      send_bytes(fd, frame.data(), frame.size());
      break;
    }
    case Kind::raw:
      send_bytes(fd, answer.raw.data(), answer.raw.size());
      break;
    case Kind::silence:
      hold(fd);
      break;
    case Kind::close:
      break;
    case Kind::trickle: {
      const Bytes frame = dm_reply_frame(answer.status, answer.document);
      for (const std::uint8_t byte : frame) {
        send_bytes(fd, &byte, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      break;
    }
    case Kind::stall: {
      const Bytes frame = dm_reply_frame(answer.status, answer.document);
      send_bytes(fd, frame.data(), 1);
      hold(fd);
      break;
    }
    case Kind::linger: {
      const Bytes frame = dm_reply_frame(answer.status, answer.document);
      send_bytes(fd, frame.data(), frame.size());
      hold(fd);
      break;
    }
  }
}

void DmFakeServer::serve_http(int fd) {
  std::string head;
  std::uint8_t byte = 0;
  while (head.size() < 64 * 1024 && head.find("\r\n\r\n") == std::string::npos) {
    if (!read_exact(fd, &byte, 1)) return;
    head.push_back(static_cast<char>(byte));
  }
  if (lower(header_value(head, "Expect")) == "100-continue")
    send_text(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  const long length = std::atol(header_value(head, "Content-Length").c_str());
  if (length < 0 || static_cast<std::size_t>(length) > kMaxBody) return;
  std::string body(static_cast<std::size_t>(length), '\0');
  if (length > 0 && !read_exact(fd, reinterpret_cast<std::uint8_t*>(body.data()), body.size())) {
    return;
  }
  const std::string type = header_value(head, "Content-Type");
  const std::size_t at = type.find("boundary=");
  std::string part_headers;
  const auto content =
      at == std::string::npos ? std::nullopt : param_part(body, type.substr(at + 9), &part_headers);
  DmRequest request =
      content ? dm_read_frame(std::span(reinterpret_cast<const std::uint8_t*>(content->data()),
                                        content->size()))
              : DmRequest();
  request.http_head = head;
  request.http_body = body;
  request.part_headers = part_headers;
  const DmAnswer answer = record(std::move(request));

  using Kind = DmAnswer::Kind;
  Bytes reply;
  switch (answer.kind) {
    case Kind::response:
    case Kind::linger:
      reply = dm_reply_frame(answer.status, answer.document);
      break;
    case Kind::raw:
      reply = answer.raw;
      break;
    case Kind::silence:
    case Kind::stall:
      hold(fd);
      return;
    case Kind::close:
      return;
    case Kind::trickle:
      reply = dm_reply_frame(answer.status, answer.document);
      break;
  }
  send_text(fd, "HTTP/1.1 " + std::to_string(answer.http_code) + " Answer\r\nContent-Length: " +
                    std::to_string(reply.size()) + "\r\nConnection: close\r\n\r\n");
  send_bytes(fd, reply.data(), reply.size());
  if (answer.kind == Kind::linger) hold(fd);
}

RefusedPort::RefusedPort() {
  fd_ = bind_loopback(SOCK_STREAM, &port_);
  if (fd_ < 0) throw std::runtime_error("bind");
}

RefusedPort::~RefusedPort() { ::close(fd_); }

}  // namespace kv::test
