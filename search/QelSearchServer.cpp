// SPDX-License-Identifier: GPL-2.0-or-later
// QelSearchServer: civetweb's options and callbacks, and the routes.
#include "search/QelSearchServer.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "kernel/lang/QelException.h"
#include "search/QelSearchJson.h"
#include "search/QelSearchParams.h"

namespace {

using Clock = std::chrono::steady_clock;
using Shared = QelSearchServer::Shared;

// What a connection thread keeps: its page, made at its first use, and how
// many requests its connection has made.
struct Worker {
  explicit Worker(Shared& s) : shared(s) {}
  Shared& shared;
  std::unique_ptr<QelSearchPage> page;
  unsigned requests = 0;  // on the connection being served

  QelSearchPage& thePage() {
    if (!page) page = std::make_unique<QelSearchPage>(shared.files);
    return *page;
  }
};

// Runs `f` with a reader of the pool; a reader that fails with
// QelException is dropped (opened anew at a later lease) and the exception
// goes on.
template <typename F>
auto withReader(Shared& shared, F f) {
  QelReaderPool::Lease reader = shared.readers.lease();
  try {
    return f(*reader);
  } catch (const QelException&) {
    reader.discard();
    throw;
  }
}

// The documents of the local index's newest commit. Throws as withReader.
std::uint64_t documentsOf(Shared& shared) {
  return withReader(shared, [](QelIndexReader& reader) { return reader.documents(); });
}

struct Reply {
  int code = 200;
  std::string type = "application/json; charset=utf-8";
  std::string body;
  const char* allow = nullptr;  // the Allow header of a 405
  bool close = false;
};

const char* reasonOf(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 414:
      return "URI Too Long";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return code >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

Reply error(int code, const std::string& message) {
  return Reply{code, "application/json; charset=utf-8", qelErrorJson(message)};
}

// The Date header's value: RFC 9110's IMF-fixdate, in English whatever
// the locale.
std::string httpDate(std::time_t t) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7],
                tm.tm_mday, kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

// Whether civetweb keeps the connection after this answer: as it decides,
// from the request (HTTP/1.1 without "Connection: close", or a
// "Connection: keep-alive"), unless the answer closes it.
bool keepsAlive(const mg_connection* conn, const Reply& r) {
  if (r.close) return false;
  const char* connection = mg_get_header(conn, "Connection");
  if (connection) {
    std::string words(connection);
    for (char& c : words) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return words.find("keep-alive") != std::string::npos;
  }
  const mg_request_info* info = mg_get_request_info(conn);
  return info && info->http_version && std::strcmp(info->http_version, "1.1") == 0;
}

// The answer, head and body in one write. Written here rather than through
// civetweb's header calls: those format the Date with gmtime(), whose one
// buffer every worker thread shares (a data race ThreadSanitizer reports).
void send(mg_connection* conn, const Reply& r, bool head) {
  // civetweb then closes the connection after the answer.
  if (r.close) mg_disable_connection_keep_alive(conn);
  std::string out = "HTTP/1.1 " + std::to_string(r.code) + " " + reasonOf(r.code) + "\r\n";
  out += "Date: " + httpDate(std::time(nullptr)) + "\r\n";
  if (r.code != 204) {  // no content, nor its type or length
    out += "Content-Type: " + r.type + "\r\n";
    out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  }
  out += "Cache-Control: no-cache\r\nX-Content-Type-Options: nosniff\r\n";
  out += "Content-Security-Policy: default-src 'self'\r\n";
  if (r.allow) out += std::string("Allow: ") + r.allow + "\r\n";
  out += keepsAlive(conn, r) ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (!head) out += r.body;
  mg_write(conn, out.data(), out.size());
}

// Counts the remote shards that failed in this search.
void countShardErrors(Worker& w, const QelSearchAnswer& answer) {
  for (const auto& m : answer.missingShards) {
    if (m.failedNow) w.shared.metrics.shardError(m.address);
  }
}

Reply apiSearch(Worker& w, const std::string& query) {
  QelSearchParams p;
  const std::string why = qelReadApiParams(query, p);
  if (!why.empty()) return error(400, why);
  QelSearchAnswer answer;
  try {
    answer = withReader(w.shared, [&](QelIndexReader& reader) {
      return reader.search({p.q, p.offset, p.limit, p.prefix});
    });
  } catch (const QelQueryRefused& e) {
    return error(400, qelRefusalText(e));
  }
  countShardErrors(w, answer);
  return Reply{200, "application/json; charset=utf-8", qelAnswerJson(p, answer)};
}

Reply page(Worker& w, const std::string& query) {
  QelPageView view;
  view.indexName = w.shared.source.name;
  view.error = qelReadPageParams(query, view.params);
  QelSearchAnswer answer;
  int code = view.error.empty() ? 200 : 400;
  if (view.error.empty() && !view.params.q.empty()) {
    try {
      // One more than a page: whether a next page has any.
      answer = withReader(w.shared, [&](QelIndexReader& reader) {
        return reader.search({view.params.q, view.params.offset, kPageSize + 1, true});
      });
      countShardErrors(w, answer);
      // No next page past the last one a page number may ask for.
      view.hasNext = answer.hits.size() > kPageSize && view.params.offset + kPageSize <= kMaxOffset;
      if (view.hasNext) answer.hits.pop_back();
      view.answer = &answer;
    } catch (const QelQueryRefused& e) {
      view.error = qelRefusalText(e);
      view.error[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(view.error[0])));
      code = 400;
    } catch (const QelException& e) {
      // A person sees the page and its error line, not the API's JSON.
      view.error = std::string("The index cannot be searched now: ") + e.text();
      code = 503;
    }
  }
  return Reply{code, "text/html; charset=utf-8", w.thePage().render(view)};
}

Reply healthz(Worker& w) {
  try {
    qelFindTextIndex(w.shared.source.name);
    const std::uint64_t documents = documentsOf(w.shared);
    return Reply{200, "application/json; charset=utf-8",
                 "{\"status\":\"ok\",\"documents\":" + std::to_string(documents) + "}"};
  } catch (const QelException& e) {
    return error(503, e.text());
  }
}

// The route of `path`: its metrics label, and whether it exists.
const char* routeOf(const std::string& path) {
  if (path == "/api/search") return "search";
  if (path == "/") return "page";
  if (path == "/api/indexes") return "indexes";
  if (path == "/healthz") return "healthz";
  if (path == "/metrics") return "metrics";
  if (path == "/search.js" || path == "/search.css" || path == "/favicon.ico") return "static";
  return nullptr;
}

Reply answer(Worker& w, const std::string& route, const std::string& path,
             const std::string& query) {
  if (route == "search") return apiSearch(w, query);
  if (route == "page") return page(w, query);
  if (route == "indexes") {
    return Reply{200, "application/json; charset=utf-8",
                 qelIndexesJson(w.shared.source, documentsOf(w.shared))};
  }
  if (route == "healthz") return healthz(w);
  if (route == "metrics") {
    return Reply{200, "text/plain; version=0.0.4; charset=utf-8", w.shared.metrics.text()};
  }
  // Browsers ask for an icon with every page: there is none, and no error.
  if (path == "/favicon.ico") return Reply{204, "", ""};
  if (path == "/search.js") {
    return Reply{200, "text/javascript; charset=utf-8", w.shared.files.script};
  }
  return Reply{200, "text/css; charset=utf-8", w.shared.files.style};
}

int beginRequest(mg_connection* conn) {
  const Clock::time_point start = Clock::now();
  auto* w = static_cast<Worker*>(mg_get_thread_pointer(conn));
  const mg_request_info* info = mg_get_request_info(conn);
  if (!w || !info) return 0;
  const std::string method = info->request_method ? info->request_method : "";
  const std::string path = info->local_uri ? info->local_uri : "";
  const std::string query = info->query_string ? info->query_string : "";
  const bool head = method == "HEAD";
  const char* found = routeOf(path);
  const std::string route = found ? found : "other";
  Reply r;
  const std::size_t lineBytes = std::strlen(info->request_uri ? info->request_uri : "") +
                                (query.empty() ? 0 : query.size() + 1);
  std::size_t headBytes = method.size() + lineBytes + 12;  // "M U HTTP/1.1\r\n"
  for (int i = 0; i < info->num_headers; ++i) {
    headBytes += std::strlen(info->http_headers[i].name) +
                 std::strlen(info->http_headers[i].value) + 4;  // ": " and CR LF
  }
  if (headBytes > kMaxRequestHeadBytes) {
    r = error(431, "the request's head is larger than " + std::to_string(kMaxRequestHeadBytes) +
                       " bytes");
    r.close = true;
  } else if (lineBytes > kMaxRequestLineBytes) {
    r = error(414, "the request's path and query are " + std::to_string(lineBytes) +
                       " bytes long; at most " + std::to_string(kMaxRequestLineBytes) +
                       " are taken");
    r.close = true;
  } else if (!found) {
    r = error(404, "there is no " + path + " here; the API is /api/search?q=... and /api/indexes");
  } else if (method != "GET" && !head) {
    r = error(405, "method " + method + " is not allowed on " + path + "; use GET");
    r.allow = "GET, HEAD";
    r.close = true;  // a body it may have sent is not read
  } else {
    const bool search = route == "search" || route == "page";
    if (search) w->shared.metrics.inFlight().Increment();
    try {
      r = answer(*w, route, path, query);
    } catch (const QelException& e) {
      r = error(503, e.text());
    } catch (const std::exception& e) {
      r = error(500, std::string("the search failed: ") + e.what());
    }
    if (search) w->shared.metrics.inFlight().Decrement();
  }
  // A connection that keeps asking gives its thread up now and then, so
  // that connections beyond the threads are served too.
  if (++w->requests >= kMaxRequestsPerConnection) r.close = true;
  send(conn, r, head);
  w->shared.metrics.answered(route, r.code,
                             std::chrono::duration<double>(Clock::now() - start).count());
  return r.code;
}

// civetweb's own refusals, before a request reaches beginRequest, each with
// our JSON error: a head it cannot read (malformed, or beyond its buffer,
// which it does not tell apart), a head too large (413, which becomes our
// 431).
int httpError(mg_connection* conn, int status, const char* message) {
  auto* w = static_cast<Worker*>(mg_get_thread_pointer(conn));
  Reply r;
  const std::string words = message ? message : reasonOf(status);
  if (status == 413) {
    r = error(431, "the request's head is larger than " + std::to_string(kMaxRequestHeadBytes) +
                       " bytes");
  } else if (words == "Malformed message") {
    r = error(status, "the request is malformed or its head is larger than " +
                          std::to_string(kCivetwebHeadBytes) + " bytes");
  } else {
    r = error(status, words);
  }
  r.close = true;
  send(conn, r, false);
  if (w) w->shared.metrics.answered("other", r.code, 0);
  return 0;
}

void* initThread(const mg_context* ctx, int threadType) {
  if (threadType != 1) return nullptr;  // 1: a worker
  return new Worker(*static_cast<Shared*>(mg_get_user_data(ctx)));
}

void exitThread(const mg_context*, int threadType, void* pointer) {
  if (threadType == 1) delete static_cast<Worker*>(pointer);
}

// A new connection on this thread: its requests are counted from zero.
int newConnection(const mg_connection* conn, void**) {
  auto* w = static_cast<Worker*>(mg_get_thread_pointer(conn));
  if (w) w->requests = 0;
  return 0;
}

// civetweb's own complaints (a socket call that failed, say): one line at
// most every ten seconds, with how many there were.
int logMessage(const mg_connection* conn, const char* message) {
  Shared* shared = conn ? static_cast<Shared*>(mg_get_user_data(mg_get_context(conn))) : nullptr;
  if (!shared) return 1;
  const QelLineLimiter::Counts c = shared->civetwebLines.count();
  if (!c.due) return 1;
  std::string line = std::string("qelsearch: the HTTP server says: ") + (message ? message : "");
  if (c.since > 1) line += " (" + std::to_string(c.since) + " such lines since the last)";
  std::fprintf(stderr, "%s\n", line.c_str());
  return 1;
}

}  // namespace

std::string qelCivetwebAcl(const QelIpBlockList& allow) {
  std::string acl = "-0.0.0.0/0";
  for (const QelIpBlock& b : allow.blocks()) acl += ",+" + b.text();
  return acl;
}

QelSearchServer::QelSearchServer(const QelSearchServerConfig& config, QelIndexSource source,
                                 const QelSearchFiles& files, QelSearchMetrics& metrics)
    : shared_(std::make_unique<Shared>(std::move(source), config.limits, config.searches, files,
                                       metrics)) {
  const std::string ports = config.bindAddress.text() + ":" + std::to_string(config.port);
  const std::string threads = std::to_string(config.connections);
  const std::string head = std::to_string(kCivetwebHeadBytes);
  const std::string acl = config.allow ? qelCivetwebAcl(*config.allow) : "";
  std::vector<const char*> options = {
      "listening_ports",    ports.c_str(), "num_threads",           threads.c_str(),
      "enable_keep_alive",  "yes",         "keep_alive_timeout_ms", "2000",
      "request_timeout_ms", "5000",        "tcp_nodelay",           "1",
      "max_request_size",   head.c_str()};
  if (!acl.empty()) {
    options.push_back("access_control_list");
    options.push_back(acl.c_str());
  }
  options.push_back(nullptr);
  mg_callbacks callbacks{};
  callbacks.begin_request = beginRequest;
  callbacks.http_error = httpError;
  callbacks.init_thread = initThread;
  callbacks.exit_thread = exitThread;
  callbacks.init_connection = newConnection;
  callbacks.log_message = logMessage;
  char text[256] = "";
  mg_error_data error{nullptr, text, sizeof text};
  mg_init_data init{&callbacks, shared_.get(), options.data()};
  context_ = mg_start2(&init, &error);
  if (!context_) {
    throw QelExcFatal("Search", kErrConfigValue,
                      "the search server cannot listen on " + ports + ": " +
                          (text[0] ? text : "civetweb did not start"));
  }
}

QelSearchServer::~QelSearchServer() {
  if (context_) mg_stop(context_);
}
