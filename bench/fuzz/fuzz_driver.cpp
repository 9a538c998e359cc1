// Mutation fuzzing of the parsers that take hostile input: the HTTP server's request path (raw bytes over
// a real socket to an in-process server, so framing, limits, routing and parameters all take part), the
// template engine (parse and render) and the policy matcher compiler (model text, then decisions).
//
//     fuzz_driver http|jinja|matcher SECONDS [SEED]
//
// Each input comes from a corpus of valid seeds through a few random mutations: byte flips, inserts,
// deletions, duplicated ranges, tokens of the target's language, a token repeated thousands of times
// (deep nesting) and numbers at the edges of 64 bits. Inputs that give an outcome not seen before join
// the corpus. A finding is a crash (the sanitizers abort and the input is saved), an input that runs
// longer than the time limit, an exception of a type the API does not promise, a 5xx answer or a
// connection the server neither answers nor closes, or a server that stops answering. Run it through
// bench/fuzz/run.sh, which builds it with AddressSanitizer and UndefinedBehaviorSanitizer.
#include "platform/jinja/template.hpp"
#include "platform/policy/enforcer.hpp"
#include "platform/web/web.hpp"

#include <boost/describe/class.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace jinja = taloran::jinja;
namespace pol = taloran::policy;
namespace web = taloran::web;
namespace json = boost::json;

// Weak declaration: it resolves to null when no sanitizer runtime is linked. main checks for that
// before registering the callback.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

// ---- the input being run, saved when the run dies ------------------------------------------------

std::string g_current;
// Default name only; main replaces it with a target-specific file name before any input runs.
const char* g_crash_file = "fuzz-crash.bin";

// Uses raw open, write and close because it is called from the SIGALRM handler and from the
// sanitizer's death callback. It loops because write may take fewer bytes than asked, and it gives
// up quietly on a failed write.
void save_current() {
    int fd = ::open(g_crash_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    const char* p = g_current.data();
    std::size_t left = g_current.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Installed for SIGALRM in main and fires when an input outlives the 20-second timer. _exit skips
// destructors and atexit handlers, and status 3 sets a timeout apart from usage errors (2) and
// findings (1).
void on_timeout(int) {
    save_current();
    const char msg[] = "fuzz: an input ran past the time limit; saved as the crash file\n";
    // sizeof msg - 1 leaves the terminating null out of the written bytes.
    [[maybe_unused]] auto n = ::write(2, msg, sizeof msg - 1);
    ::_exit(3);
}

// A one-shot real-time timer: it_interval stays zero so it never repeats, and seconds == 0 disarms
// any pending timer.
void arm_timer(int seconds) {
    itimerval t{};
    t.it_value.tv_sec = seconds;
    ::setitimer(ITIMER_REAL, &t, nullptr);
}

// ---- mutation -------------------------------------------------------------------------------------

class Mutator {
  public:
    Mutator(std::uint64_t seed, std::vector<std::string> tokens) : rng_(seed), tokens_(std::move(tokens)) {}

    // Picks a random corpus entry and applies 1 to 4 steps, since pick(4) yields 0..3. The result
    // is cut to kMaxInput so repeated growth never exceeds 512 KiB.
    std::string mutate(const std::vector<std::string>& corpus) {
        std::string s = corpus[pick(corpus.size())];
        const int rounds = 1 + static_cast<int>(pick(4));
        for (int r = 0; r < rounds; ++r) step(s, corpus);
        if (s.size() > kMaxInput) s.resize(kMaxInput);
        return s;
    }

    // Returns an index in [0, n). For n == 0 it returns 0 instead of taking a modulo by zero.
    std::size_t pick(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng_() % n); }

  private:
    static constexpr std::size_t kMaxInput = 512 * 1024;

    void step(std::string& s, const std::vector<std::string>& corpus) {
        static const char* const edges[] = {"0",
                                            "-1",
                                            "1",
                                            "9223372036854775807",
                                            "-9223372036854775808",
                                            "4611686018427387904",
                                            "3000000000",
                                            "18446744073709551616",
                                            "-0",
                                            "1e308",
                                            "nan",
                                            "65536",
                                            "4294967296"};
        // pos ranges over 0..size inclusive, so inserts can also append at the end.
        const std::size_t pos = pick(s.size() + 1);
        switch (pick(9)) {
            case 0:
                // Flips one random bit of one random byte.
                if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << pick(8));
                break;
            case 1:
                s.insert(pos, 1, static_cast<char>(pick(256)));
                break;
            case 2:
                // erase clamps the count at the end of the string, so a 16-byte deletion near the
                // end removes only what is left.
                if (!s.empty()) s.erase(pick(s.size()), 1 + pick(16));
                break;
            case 3:
                if (!s.empty()) {
                    std::size_t from = pick(s.size()),
                                len = 1 + pick(std::min<std::size_t>(64, s.size() - from));
                    s.insert(pos, s.substr(from, len));
                }
                break;
            case 4:
                s.insert(pos, tokens_[pick(tokens_.size())]);
                break;
            case 5: {  // deep nesting and long chains
                const std::string& t = tokens_[pick(tokens_.size())];
                // Half the time up to 100 copies, otherwise up to 20000. The loop also stops once
                // the repeated text reaches half of kMaxInput.
                std::size_t times = 1 + pick(pick(2) ? 100 : 20000);
                std::string rep;
                for (std::size_t i = 0; i < times && rep.size() < kMaxInput / 2; ++i) rep += t;
                s.insert(pos, rep);
                break;
            }
            case 6:
                s.insert(pos, edges[pick(std::size(edges))]);
                break;
            case 7: {  // splice with another corpus entry
                const std::string& other = corpus[pick(corpus.size())];
                // Keeps s up to pos and appends a random suffix of another entry; that suffix may
                // be empty.
                s = s.substr(0, pos) + other.substr(std::min(other.size(), pick(other.size() + 1)));
                break;
            }
            default:
                // Truncates to a random shorter length, possibly to empty.
                if (!s.empty()) s.resize(pick(s.size()));
        }
    }

    std::mt19937_64 rng_;
    std::vector<std::string> tokens_;
};

// runs counts every input, outcomes counts each signature, and findings keeps at most 20 messages.
struct Stats {
    std::uint64_t runs = 0;
    std::map<std::string, std::uint64_t> outcomes;
    std::vector<std::string> findings;
};

// Runs `one` on mutated inputs for `seconds`; `one` returns the outcome's signature ("!" + text for a
// finding). New signatures grow the corpus.
template <class One>
Stats fuzz_loop(const char* name, int seconds, std::uint64_t seed, std::vector<std::string> corpus,
                std::vector<std::string> tokens, One one) {
    Mutator m(seed, std::move(tokens));
    Stats st;
    // The deadline is only checked between inputs, so one slow input can overrun it by up to the
    // 20-second timer.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto next_report = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        // The first corpus.size() runs replay the seeds unchanged, so every seed runs once before
        // any mutation starts.
        g_current = st.runs < corpus.size() ? corpus[st.runs] : m.mutate(corpus);
        // The timer is armed around one input only, and disarmed right after, so it never fires
        // during bookkeeping.
        arm_timer(20);
        std::string outcome = one(g_current);
        arm_timer(0);
        ++st.runs;
        if (!outcome.empty() && outcome[0] == '!') {
            // Only the first 20 findings get a file and a message. Later ones are still counted
            // under their signature.
            if (st.findings.size() < 20) {
                std::string file =
                    std::string("fuzz-finding-") + name + "-" + std::to_string(st.findings.size()) + ".bin";
                std::ofstream(file, std::ios::binary) << g_current;
                st.findings.push_back(outcome + " (input saved as " + file + ")");
            }
        }
        // A signature seen for the first time adds its input to the corpus while the corpus has
        // under 5000 entries. This is how inputs that reach new behaviour get mutated further.
        if (st.outcomes[outcome]++ == 0 && corpus.size() < 5000) corpus.push_back(g_current);
        if (std::chrono::steady_clock::now() > next_report) {
            std::fprintf(stderr, "fuzz %s: %llu inputs, %zu outcomes, corpus %zu, %zu findings\n", name,
                         static_cast<unsigned long long>(st.runs), st.outcomes.size(), corpus.size(),
                         st.findings.size());
            next_report += std::chrono::seconds(30);
        }
    }
    return st;
}

// Control bytes below 0x20 become spaces so messages stay on one line. The short lengths callers
// pass keep signatures from splitting by input detail.
std::string prefix(const std::string& s, std::size_t n = 60) {
    std::string out = s.substr(0, n);
    for (auto& c : out)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    return out;
}

// Runs `fn`, which catches what the API promises to throw; anything else that escapes is a finding.
template <class Fn>
std::string expected_errors_only(Fn fn) {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return "!out of memory";
    } catch (const std::exception& e) {
        return std::string("!unexpected exception: ") + prefix(e.what());
    }
}

// ---- template engine ------------------------------------------------------------------------------

Stats fuzz_jinja(int seconds, std::uint64_t seed) {
    std::vector<std::string> corpus = {
        "{% for c in cols %}{{ c.name|upper }}: {{ c.type }}{% if not loop.last %}, {% endif %}{% endfor %}",
        "{% set ns = namespace(n=0) %}{% for i in range(5) if i is odd %}{% set ns.n = ns.n + i %}{% endfor "
        "%}{{ ns.n }}",
        "{{ s[1:-1:2] }} {{ s|length }} {{ s|trim|title }} {{ s.split()|join('-') }} {{ s|center(9) }}",
        "{{ (a // b) % c }} {{ a ** 3 }} {{ -a }} {{ a is divisibleby(b) }} {{ [a, b]|sum }} {{ x|abs }}",
        "{{ cols|map(attribute='name')|sort|join(', ') }} {{ cols|selectattr('pk')|list }} {{ m|tojson(2) }}",
        "{% raw %}{{ x }}{% endraw %}{#- c -#}\n  {%- if a > b -%} {{ 'x' ~ a }} {%+ else %}{{ '%d-%s' % (a, "
        "s) }}{% endif %}",
        "{{ 'ab' * a }} {{ s|indent(4, true) }} {{ s|replace('a', 'bb') }} {{ s|int(7) }} {{ s|float }}",
        "{% set t %}{% for k, v in m.items() %}{{ k }}={{ v }};{% endfor %}{% endset %}{{ t|lower }}",
        "{{ x if a else y }} {{ m.get('k', 1) }} {{ cols[0]['name'] }} {{ cols|first }} {{ s is lower }}",
    };
    std::vector<std::string> tokens = {
        "{{",
        "}}",
        "{%",
        "%}",
        "{#",
        "#}",
        "(",
        ")",
        "[",
        "]",
        "{",
        "}",
        "|",
        ".",
        ",",
        ":",
        "~",
        "+",
        "-",
        "*",
        "**",
        "//",
        "%",
        "==",
        "<",
        " and ",
        " or ",
        " not ",
        " in ",
        " is ",
        " if ",
        " else ",
        "{% if 1 %}",
        "{% endif %}",
        "{% for i in range(3) %}",
        "{% endfor %}",
        "{% set x = ",
        "loop.index",
        "|string",
        "|upper",
        "|join",
        "|map(attribute='a.b')",
        "|center(",
        "|indent(",
        "|trim",
        "[::-1]",
        "[1:]",
        "'é'",
        "'\\u3000'",
        "\"",
        "'",
        "\\",
        "\n",
        "-%}",
        "{%-",
        "range(",
        "namespace(",
        "|tojson",
        "|sort",
        "|int",
        "%s",
        "[0]",
        "a.b",
        "()",
        "x|f(",
        "{'k': ",
        "[1, ",
        "-",
        "not ",
    };
    jinja::Environment env;
    // Filter "f" returns its input unchanged; the "x|f(" token gives the mutator a user filter to
    // call.
    env.filters["f"] = [](const jinja::Value& v, const jinja::CallArgs&) { return v; };
    // a = INT64_MIN with b = -1 makes the corpus expression a // b hit the one signed division
    // that overflows, and x sits at the other 64-bit edge. s carries non-ASCII letters and an
    // ideographic space for the string filters.
    jinja::Map ctx{
        {"s", jinja::Value(" héllo wörld\u3000 ")},
        {"a", jinja::Value(static_cast<long long>(INT64_MIN))},
        {"b", jinja::Value(-1)},
        {"c", jinja::Value(7)},
        {"x", jinja::Value(static_cast<long long>(INT64_MAX))},
        {"y", jinja::Value(2.5)},
        {"cols",
         jinja::Value{jinja::Value(jinja::Map{{"name", "id"}, {"type", "int"}, {"pk", true}}),
                      jinja::Value(jinja::Map{{"name", "é"}, {"type", "str"}, {"a", jinja::Map{{"b", 1}}}})}},
        {"m", jinja::Value(jinja::Map{{"k", jinja::Value{1, 2, jinja::Value()}}, {"é", "v"}})},
    };
    return fuzz_loop("jinja", seconds, seed, corpus, tokens, [&](const std::string& tmpl) {
        return expected_errors_only([&]() -> std::string {
            try {
                // Errors are cut to 24 characters so signatures group by kind of error rather than
                // by the exact input.
                auto t = env.from_string(tmpl, "fuzz");
                // The rendered text is discarded; only whether parsing and rendering finish
                // matters.
                std::string out = t->render(ctx);
                return "ok";
            } catch (const jinja::TemplateSyntaxError& e) {
                return "syntax: " + prefix(e.message(), 24);
            } catch (const jinja::TemplateRuntimeError& e) {
                return "runtime: " + prefix(e.message(), 24);
            } catch (const jinja::TemplateError& e) {
                return "error: " + prefix(e.what(), 24);
            }
        });
    });
}

// ---- policy matcher -------------------------------------------------------------------------------

Stats fuzz_matcher(int seconds, std::uint64_t seed) {
    std::vector<std::string> corpus = {
        "g(r.sub, p.sub) && r.obj == p.obj && r.act == p.act",
        "g(r.sub, p.sub) && keyMatch2(r.obj, p.obj) && regexMatch(r.act, p.act)",
        "r.sub == p.sub && keyMatch(r.obj, p.obj) || r.sub == \"root\"",
        "g2(r.sub, p.sub, r.dom) && (r.obj == p.obj) && !(r.act != p.act)",
        "regexMatch(r.obj, '^/api/(a+)+$') && true == !false",
    };
    std::vector<std::string> tokens = {
        "(",     ")",     "!",   " && ",      " || ",       " == ",        " != ",    "r.sub",  "p.obj",
        "r.dom", "g(",    "g2(", "keyMatch(", "keyMatch2(", "regexMatch(", ", ",      "'",      "\"",
        "true",  "false", "\\",  "p.",        "r.",         "'(a*)*b'",    "'[z-a]'", "'\\\\1'"};
    const std::vector<std::vector<std::string>> rows = {
        {"p", "role::a", "/api/:id", "(GET)|(HEAD)"},
        {"p", "alice", "/x/*", ".*"},
        {"g", "alice", "role::a"},
        {"g2", "alice", "role::a", "east"},
    };
    return fuzz_loop("matcher", seconds, seed, corpus, tokens, [&](const std::string& matcher) {
        // Only the matcher line varies. The request has four fields, g takes two arguments and g2
        // three, so the seed matchers compile as written.
        std::string text =
            "[request_definition]\nr = sub, obj, act, dom\n[policy_definition]\np = sub, obj, act\n"
            "[role_definition]\ng = _, _\ng2 = _, _, _\n[policy_effect]\ne = some(where (p.eft == allow))\n"
            "[matchers]\nm = " +
            matcher + "\n";
        return expected_errors_only([&]() -> std::string {
            try {
                pol::Enforcer e(pol::Model::from_text(text));
                // The first element of each row names the policy type, and the rest are its
                // fields: three for p and g2, two for g.
                for (auto& r : rows)
                    e.add_named_policy(r[0], std::vector<std::string>(r.begin() + 1, r.end()));
                // A 40000-character object lets slow key or regex matching, such as the seed
                // pattern with nested repetition, run into the 20-second timer.
                const std::string long_object = "/api/" + std::string(40000, 'a');
                bool a = e.enforce("alice", "/api/7", "GET", "east");
                bool b = e.enforce("bob", long_object, "PUT", "");
                // The first request matches alice's rows and the second comes from a user with no
                // rows. The "ok" signature therefore records both decisions, for example "ok 10".
                return std::string("ok ") + (a ? "1" : "0") + (b ? "1" : "0");
            } catch (const pol::PolicyError& e) {
                return "refused: " + prefix(e.what(), 20);
            }
        });
    });
}

// ---- HTTP request path ----------------------------------------------------------------------------

struct Item {
    std::string name;
    int quantity = 1;
};
// Makes Item's two members visible to Boost.Describe reflection.
BOOST_DESCRIBE_STRUCT(Item, (), (name, quantity))

std::string exchange(std::uint16_t port, const std::string& request, int timeout_ms, bool& closed) {
    // closed reports whether the server ended the connection, by end of stream or reset, before
    // the receive timeout.
    closed = false;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Splits the timeout into seconds and microseconds; 3000 ms becomes {3, 0}.
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::string response;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        std::size_t sent = 0;
        while (sent < request.size()) {
            // MSG_NOSIGNAL stops a server that has already closed from raising SIGPIPE here. A
            // short or failed send stops sending, but the reply is still read.
            ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(fd, SHUT_WR);
        char buf[16384];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            // An orderly close and a reset both count as the server having finished the
            // connection.
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                closed = true;
                break;
            }
            if (n < 0) break;  // timed out: the server kept the connection open
            // Keeps about 1 MiB at most, but keeps reading past that so the close can still be
            // observed.
            if (response.size() < (1u << 20)) response.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return response;
}

Stats fuzz_http(int seconds, std::uint64_t seed) {
    web::App app({.openapi_url = std::nullopt});
    app.get("/hello", [] { return json::value(json::object{{"message", "hello"}}); });
    // Together the routes exercise path, single, optional and repeated query, header and JSON body
    // parameters.
    app.get("/items/{item_id}", {},
            [](web::Path<"item_id", int> id, web::Query<"q", std::optional<std::string>> q,
               web::Query<"tag", std::vector<std::string>> tags,
               web::Header<"x-request-id", std::optional<std::string>> rid) -> web::awaitable<json::value> {
                json::array t;
                for (auto& x : tags.value) t.emplace_back(json::string(x));
                co_return json::object{{"id", *id},
                                       {"q", q.value ? json::value(*q.value) : json::value()},
                                       {"tags", t},
                                       {"rid", rid.value ? json::value(*rid.value) : json::value()}};
            });
    app.post("/items", {.status_code = 201},
             [](web::Json<Item> item) -> web::awaitable<Item> { co_return *item; });
    app.put("/items/{item_id}", {},
            [](web::Path<"item_id", int>, web::Json<Item> item) { return item->name; });

    // Port 0 lets the system choose a port, which server.port() then reads back. The small limits
    // and 1-second timeouts keep both reachable with inputs under 512 KiB and within the client's
    // 3-second wait.
    web::Server server(app, {.host = "127.0.0.1",
                             .port = 0,
                             .threads = 2,
                             .header_limit = 8 * 1024,
                             .body_limit = 64 * 1024,
                             .read_timeout = std::chrono::milliseconds(1000),
                             .idle_timeout = std::chrono::milliseconds(1000),
                             .shutdown_timeout = std::chrono::milliseconds(2000)});
    server.start();
    const std::uint16_t port = server.port();

    std::vector<std::string> corpus = {
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n",
        "GET /items/5?q=a%20b&tag=x&tag=y HTTP/1.1\r\nHost: x\r\nX-Request-Id: r1\r\n\r\n",
        "POST /items HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 28\r\n\r\n"
        "{\"name\": \"pen\", \"quantity\": 2}",
        "PUT /items/9 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: "
        "application/json\r\n\r\n"
        "f;ext=1\r\n{\"name\": \"a\", \"\r\nd\r\nquantity\": 3}\r\n0\r\nX-Trailer: t\r\n\r\n",
        "GET /hello HTTP/1.1\r\nHost: x\r\n\r\nGET /items/1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
        "POST /items HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}",
        "GET /static/../../etc/passwd HTTP/1.0\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
    };
    std::vector<std::string> tokens = {
        "\r\n",
        "\r\n\r\n",
        ": ",
        "Host: x\r\n",
        "Content-Length: ",
        "Transfer-Encoding: chunked\r\n",
        "Transfer-Encoding: gzip, chunked\r\n",
        "Connection: keep-alive\r\n",
        "Expect: 100-continue\r\n",
        " ",
        "\t",
        "%",
        "%00",
        "%zz",
        "?",
        "&",
        "=",
        "/",
        "..",
        "HTTP/1.0",
        "HTTP/1.1",
        "HTTP/2.0",
        "GET ",
        "POST ",
        "HEAD ",
        "ffffffffffffffff\r\n",
        "0\r\n\r\n",
        ";",
        "\"",
        "{\"name\": ",
        "[",
        "]",
        "{",
        "}",
        "\\u0000",
        "\xff\xfe",
        "Range: bytes=0-1\r\n",
        "\r\n ",
        "x-request-id: \xc3\x28\r\n",
        "tag=",
        "/items/",
    };
    std::uint64_t count = 0;
    // Health probe: a fresh request with Connection: close must get back a reply starting
    // "HTTP/1.1 200".
    auto healthy = [&] {
        bool closed = false;
        std::string r =
            exchange(port, "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3000, closed);
        return r.rfind("HTTP/1.1 200", 0) == 0;
    };
    Stats st =
        fuzz_loop("http", seconds, seed, corpus, tokens, [&](const std::string& request) -> std::string {
            bool closed = false;
            std::string r = exchange(port, request, 3000, closed);
            // Every 500th input also runs the probe. A failed probe is reported against the
            // current input.
            if (++count % 500 == 0 && !healthy()) return "!the server stopped answering";
            // The status is the three characters after "HTTP/1.x ", so "HTTP/1.1 404 Not Found"
            // gives "404". Replies shorter than 12 bytes or not starting "HTTP/1." become
            // "garbage", and an empty reply becomes "none".
            std::string status = r.size() >= 12 && r.rfind("HTTP/1.", 0) == 0
                                     ? r.substr(9, 3)
                                     : (r.empty() ? "none" : "garbage");
            // The server's read and idle timeouts are 1 second while the client waits 3, so a
            // connection still open at that point has hung.
            if (!closed) return "!connection neither closed nor finished (status " + status + ")";
            // A 5xx answer is a finding, except 501 and 505 (not implemented, version not
            // supported), which these malformed inputs can legitimately get.
            if (status[0] == '5' && status != "501" && status != "505") return "!answered " + status;
            return "status " + status;
        });
    // Stops the in-process server before returning the stats.
    server.stop();
    return st;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s http|jinja|matcher SECONDS [SEED]\n", argv[0]);
        return 2;
    }
    const std::string target = argv[1];
    // atoi yields 0 for non-numeric text. The fuzz loop's deadline is then already reached, so no
    // input runs and the summary reports 0 inputs.
    const int seconds = std::atoi(argv[2]);
    // Without a seed argument one is drawn at random; the summary prints it so the run can be
    // repeated.
    const std::uint64_t seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : std::random_device{}();
    ::signal(SIGALRM, on_timeout);
    ::signal(SIGPIPE, SIG_IGN);
    // When the sanitizer runtime is present, an abort saves the input that caused it.
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current);
    // Static so the c_str() pointer stays valid for the whole program, including inside the signal
    // handler and the death callback.
    static std::string crash_file = "fuzz-crash-" + target + ".bin";
    g_crash_file = crash_file.c_str();

    const auto start = std::chrono::steady_clock::now();
    Stats st;
    if (target == "jinja")
        st = fuzz_jinja(seconds, seed);
    else if (target == "matcher")
        st = fuzz_matcher(seconds, seed);
    else if (target == "http")
        st = fuzz_http(seconds, seed);
    else {
        std::fprintf(stderr, "unknown target %s\n", target.c_str());
        return 2;
    }
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: ran %.0f s, seed %llu, %llu inputs, %zu distinct outcomes, %zu findings\n",
                target.c_str(), ran, static_cast<unsigned long long>(seed),
                static_cast<unsigned long long>(st.runs), st.outcomes.size(), st.findings.size());
    for (auto& f : st.findings) std::printf("  finding: %s\n", f.c_str());
    // Exit status 1 means at least one finding; 0 means none.
    return st.findings.empty() ? 0 : 1;
}
