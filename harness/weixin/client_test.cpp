/*
 * Tests the iLink client, the QR code login and the media download against local HTTP servers.
 * ReplyServer answers with one fixed status and body, which suits checks of how Client::Do judges
 * replies and what headers it sends. The WeixinFake fixture instead runs a scripted FakeWeixin
 * that records requests, and points KIV_HOME at a temporary directory. Login tests script the
 * status replies for each code, run a login and then check the printed text, the recorded requests
 * and the result. The media tests encrypt their own data and compare what FetchMedia returns and
 * prints.
 */
#include "harness/weixin/client.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/files.h"
#include "base/http_server.h"
#include "base/json.h"
#include "base/json_value.h"
#include "harness/weixin/login.h"
#include "harness/weixin/media.h"
#include "harness/weixin/state.h"
#include "testing/fakeweixin/fake_weixin.h"

namespace qx::weixin {
namespace {

using base::Json;
using std::chrono::milliseconds;

// Collects what the login prints.
struct Printed {
  std::string text;
  // The returned function holds a pointer to this object, so the Printed has to stay in place for
  // as long as the login may print.
  Print Fn() {
    return [this](std::string_view s) { text += s; };
  }
};

LoginOptions FastLogin() {
  LoginOptions o;
  o.total = std::chrono::seconds(20);
  o.poll_pause = milliseconds(5);
  o.pairing_wait = std::chrono::seconds(5);
  return o;
}

// A server whose every POST /x answers the body set for it, so the
// client's judgement of replies can be checked; it records the headers.
class ReplyServer {
 public:
  ReplyServer() {
    server_.Handle("/x", [this](base::ServerRequest& req, base::ResponseWriter& w) {
      int status;
      std::string body;
      {
        // The handler runs on a server thread. Values are copied under the lock and written after
        // it is released, so a slow client cannot block Set or Headers.
        std::lock_guard lock(mu_);
        headers_ = req.Headers();
        status = status_;
        body = body_;
      }
      (void)w.Write(status, "application/json", body);
    });
    // EXPECT, because ASSERT returns from the function and cannot be used in a constructor. Port 0
    // lets the system pick a free port, which Addr then reports.
    EXPECT_TRUE(server_.Start("127.0.0.1:0"));
  }
  ~ReplyServer() { (void)server_.Shutdown(base::Background()); }
  std::string Base() const { return "http://" + server_.Addr() + "/"; }
  void Set(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  base::HttpHeaders Headers() {
    std::lock_guard lock(mu_);
    return headers_;
  }

 private:
  std::mutex mu_;
  base::HttpHeaders headers_;
  int status_ = 200;
  std::string body_;
  // Declared last and therefore destroyed first, while the mutex and reply fields that its handler
  // uses still exist.
  base::HttpServer server_;
};

TEST(ClientTest, JudgesRepliesByStatusRetAndErrcode) {
  ReplyServer srv;
  Client c(srv.Base());
  // ret takes precedence over errcode: 5 is ignored beside ret 0, and ret 3 fails beside errcode
  // 0. Having neither field is a success at 200, while at 500 even ret 0 does not help.
  struct Case {
    int status;
    std::string body;
    std::string err;  // empty: success
    bool stale;
  } cases[] = {
      {200, R"({"ret":0,"errcode":5})", "", false},
      {200, R"({"x":1})", "", false},
      {200, R"({"errcode":0,"ret":3})", "POST /x HTTP 200 ret=3 errcode=0: ", false},
      {200, R"({"ret":-14,"errmsg":"session timeout"})",
       "POST /x HTTP 200 ret=-14 errcode=<nil>: session timeout", true},
      {200, R"({"errcode":-14})", "POST /x HTTP 200 ret=<nil> errcode=-14: ", true},
      {200, "not json", "POST /x HTTP 200 ret=<nil> errcode=<nil>: 响应不是合法 JSON", false},
      {200, "[1]", "POST /x HTTP 200 ret=<nil> errcode=<nil>: 响应不是合法 JSON", false},
      {500, R"({"ret":0,"errmsg":"boom"})", "POST /x HTTP 500 ret=0 errcode=<nil>: boom", false},
  };
  for (const auto& tc : cases) {
    srv.Set(tc.status, tc.body);
    Json body = Json::object();
    auto got = c.Do(base::Background(), "POST", "/x", &body, true, std::chrono::seconds(5));
    if (tc.err.empty()) {
      // The streamed message is evaluated on failure alone, so error() is not called on a
      // successful result.
      EXPECT_TRUE(got) << tc.body << ": " << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got) << tc.body;
    EXPECT_EQ(got.error().Message(), tc.err);
    EXPECT_EQ(IsStaleToken(got.error()), tc.stale) << tc.body;
  }
}

TEST(ClientTest, SendsProtocolHeadersAndTokenOnlyWhenAuthenticated) {
  ReplyServer srv;
  srv.Set(200, "{}");
  Client c(srv.Base());
  c.SetToken("tok");
  for (bool auth : {true, false}) {
    ASSERT_TRUE(c.Do(base::Background(), "POST", "x", nullptr, auth, std::chrono::seconds(5)));
    const base::HttpHeaders h = srv.Headers();
    EXPECT_EQ(base::HeaderValue(h, "Content-Type"), "application/json");
    EXPECT_EQ(base::HeaderValue(h, "AuthorizationType"), "ilink_bot_token");
    EXPECT_EQ(base::HeaderValue(h, "iLink-App-Id"), "bot");
    EXPECT_EQ(base::HeaderValue(h, "iLink-App-ClientVersion"), "132102");
    auto uin = base::Base64Decode(base::HeaderValue(h, "X-WECHAT-UIN"));
    ASSERT_TRUE(uin);
    EXPECT_FALSE(uin->empty());
    EXPECT_EQ(uin->find_first_not_of("0123456789"), std::string::npos) << *uin;
    EXPECT_EQ(base::HeaderValue(h, "Authorization"), auth ? "Bearer tok" : "");
  }
}

TEST(ClientTest, ReadsLoginStatuses) {
  struct Case {
    std::string body;
    // Designated initialisers leave the other fields at their defaults, and the loop compares the
    // whole struct, so a status that also set a second flag would fail.
    LoginStatus want;
  } cases[] = {
      {R"({"status":"confirmed","bot_token":"t","base_url":"https://b","ilink_bot_id":"bot","ilink_user_id":"u"})",
       {.confirmed = true, .bot_token = "t", .base_url = "https://b", .bot_id = "bot",
        .user_id = "u"}},
      {R"({"status":"wait","bot_token":"t","baseurl":"https://a"})",
       {.confirmed = true, .bot_token = "t", .base_url = "https://a"}},
      {R"({"status":"binded_redirect"})", {.already_bound = true}},
      {R"({"binded_redirect":true})", {.already_bound = true}},
      {R"({"status":"expired"})", {.expired = true}},
      {R"({"status":"scaned_but_redirect","redirect_host":"node2.example/"})",
       {.redirect_host = "https://node2.example"}},
      {R"({"status":"scaned_but_redirect","redirect_host":"http://127.0.0.1:9"})",
       {.redirect_host = "http://127.0.0.1:9"}},
      {R"({"status":"scaned"})", {.scanned = true}},
      {R"({"need_verifycode":true})", {.needs_pairing_code = true}},
      {R"({"status":"verify_code_blocked"})", {.pairing_code_blocked = true}},
  };
  for (const auto& tc : cases) {
    LoginStatus got = ParseLoginStatus(*base::JsonParse(tc.body));
    const LoginStatus& w = tc.want;
    EXPECT_EQ(got.confirmed, w.confirmed) << tc.body;
    EXPECT_EQ(got.bot_token, w.bot_token) << tc.body;
    EXPECT_EQ(got.base_url, w.base_url) << tc.body;
    EXPECT_EQ(got.bot_id, w.bot_id) << tc.body;
    EXPECT_EQ(got.user_id, w.user_id) << tc.body;
    EXPECT_EQ(got.already_bound, w.already_bound) << tc.body;
    EXPECT_EQ(got.expired, w.expired) << tc.body;
    EXPECT_EQ(got.redirect_host, w.redirect_host) << tc.body;
    EXPECT_EQ(got.scanned, w.scanned) << tc.body;
    EXPECT_EQ(got.needs_pairing_code, w.needs_pairing_code) << tc.body;
    EXPECT_EQ(got.pairing_code_blocked, w.pairing_code_blocked) << tc.body;
  }
}

TEST(ClientTest, ClientIDForm) {
  std::string id = GenerateClientID();
  ASSERT_EQ(id.rfind("zodovuze-weixin:", 0), 0u) << id;
  // Searched from the end, because the prefix contains a dash of its own.
  size_t dash = id.rfind('-');
  EXPECT_EQ(id.size() - dash - 1, 4u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", dash + 1), std::string::npos) << id;
}

class WeixinFake : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fake_.Start());
    // mkdtemp writes the final name into its argument, which therefore has to be a writable array.
    char tmpl[] = "/tmp/qx-weixin-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("KIV_HOME", (dir_ + "/home").c_str(), 1);
  }
  void TearDown() override {
    std::system(("rm -rf " + dir_).c_str());
    unsetenv("KIV_HOME");
  }
  // The qrcode and verify_code of every status poll, in order.
  std::vector<std::string> Polls(const fake::FakeWeixin& f) const {
    std::vector<std::string> out;
    for (const auto& r : f.RequestsTo("get_qrcode_status")) out.push_back(r.query);
    return out;
  }

  fake::FakeWeixin fake_;
  std::string dir_;
};

TEST_F(WeixinFake, LoginScannedThenConfirmedSavesState) {
  // Two scanned replies in a row test that the notice is printed once. The final reply names the
  // fake's own address, which the success line has to print.
  fake_.ScriptStatus("qr-1", {R"({"status":"wait"})", R"({"status":"scaned"})",
                              R"({"status":"scaned"})",
                              R"({"status":"confirmed","bot_token":"tok-1","baseurl":")" +
                                  fake_.Base() + R"(","ilink_bot_id":"bot","ilink_user_id":"owner"})"});
  // A stale cursor and token from an earlier login.
  ASSERT_TRUE(SaveState({.bot_token = "old", .get_updates_buf = "stale-cursor"}));
  Client c(fake_.Base());
  Printed out;
  // The read end stands for the operator's input. The write end stays open until the login
  // returns, so a reader sees silence, not end of file.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto st = LoginInteractive(base::Background(), c, fds[0], out.Fn(), FastLogin());
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_NE(out.text.find("浏览器打开以下链接,用微信扫页面上的二维码:\n\n  https://qr.invalid/qr-1\n"),
            std::string::npos)
      << out.text;
  EXPECT_NE(out.text.find("第 1/3 个二维码,等待扫码…"), std::string::npos);
  size_t first = out.text.find("✅ 已扫码,请在手机上确认…");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(out.text.find("✅ 已扫码", first + 1), std::string::npos) << "shown once only";
  EXPECT_NE(out.text.find("🎉 微信 ClawBot 连接成功!baseurl=" + fake_.Base()), std::string::npos);

  auto qr = fake_.RequestsTo("get_bot_qrcode");
  ASSERT_EQ(qr.size(), 1u);
  EXPECT_EQ(qr[0].query, "bot_type=3");
  // The token from the earlier saved state is offered when asking for a code, so the login has to
  // load that state before replacing it.
  EXPECT_EQ(base::JsonParse(qr[0].body)->dump(), R"({"local_token_list":["old"]})");

  State s = LoadState();
  EXPECT_EQ(s.bot_token, "tok-1");
  EXPECT_EQ(s.ilink_user_id, "owner");
  EXPECT_EQ(s.ilink_bot_id, "bot");
  // The saved cursor belonged to the earlier login, so a new one has to start without it.
  EXPECT_EQ(s.get_updates_buf, "");
  struct stat sb;
  ASSERT_EQ(stat(StatePath().c_str(), &sb), 0);
  // The file contains the bot token, so just its owner may read or write it.
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(c.Token(), "tok-1");
}

TEST_F(WeixinFake, LoginRenewsExpiredCodesAndGivesUpAfterThree) {
  struct Case {
    // With n expired codes the confirmation is on code n + 1. For n = 3 that would be qr-4, which
    // is not requested: three codes are the limit, hence the min below.
    int expiries;
    std::string want_err;
  } cases[] = {{1, ""}, {2, ""}, {3, "二维码多次失效或登录超时,请稍后重试"}};
  for (const auto& tc : cases) {
    fake::FakeWeixin f;
    ASSERT_TRUE(f.Start());
    // Without a link to open, the login prints the bare code, which is checked below.
    f.SetNoLink(true);
    for (int i = 1; i <= tc.expiries; ++i)
      f.ScriptStatus("qr-" + std::to_string(i), {R"({"status":"expired"})"});
    f.ScriptStatus("qr-" + std::to_string(tc.expiries + 1),
                   {R"({"status":"confirmed","bot_token":"t","ilink_bot_id":"b"})"});
    Client c(f.Base());
    Printed out;
    auto got = LoginWithQRCode(base::Background(), c, {}, nullptr, out.Fn(), FastLogin());
    EXPECT_EQ(f.RequestsTo("get_bot_qrcode").size(), static_cast<size_t>(std::min(tc.expiries + 1, 3)));
    size_t renewals = 0;
    // Counts occurrences by restarting the search one past the start of each match. The notice
    // appears after the last expired code too, so three expiries give three.
    for (size_t p = 0; (p = out.text.find("二维码已过期或超时,正在重新生成…", p)) != std::string::npos; ++p)
      ++renewals;
    EXPECT_EQ(renewals, static_cast<size_t>(tc.expiries));
    EXPECT_NE(out.text.find("  扫码凭据: qr-1\n"), std::string::npos) << out.text;
    if (tc.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->bot_token, "t");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), tc.want_err);
    }
  }
}

TEST_F(WeixinFake, LoginSendsTypedPairingCode) {
  fake_.ScriptStatus("qr-1", {R"({"status":"need_verifycode"})",
                              R"({"status":"confirmed","bot_token":"t","ilink_bot_id":"b"})"});
  OperatorLines lines;
  ASSERT_TRUE(lines.lines.TryPush("12 34"));
  Client c(fake_.Base());
  Printed out;
  auto got = LoginWithQRCode(base::Background(), c, {" a ", "", "a", "b"}, &lines, out.Fn(),
                             FastLogin());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_NE(out.text.find("请输入手机微信显示的数字配对码: "), std::string::npos);
  // The first poll has no code to send; after the prompt the poll repeats for the same QR code
  // with the typed text, its space escaped as a plus sign.
  EXPECT_EQ(Polls(fake_),
            (std::vector<std::string>{"qrcode=qr-1", "qrcode=qr-1&verify_code=12+34"}));
  EXPECT_EQ(base::JsonParse(fake_.RequestsTo("get_bot_qrcode")[0].body)->dump(),
            R"({"local_token_list":["a","b"]})");
}

TEST_F(WeixinFake, LoginPairingCodeNotTypedOrBlockedRenewsCode) {
  // The codes end differently: no pairing code typed in time, too many wrong ones, then an account
  // that is already bound. The first two renew and the third ends the login as a success, within
  // the limit of three.
  fake_.ScriptStatus("qr-1", {R"({"status":"need_verifycode"})"});
  fake_.ScriptStatus("qr-2", {R"({"status":"verify_code_blocked"})"});
  fake_.ScriptStatus("qr-3", {R"({"status":"binded_redirect"})"});
  Client c(fake_.Base());
  Printed out;
  LoginOptions o = FastLogin();
  o.pairing_wait = milliseconds(50);
  auto got = LoginWithQRCode(base::Background(), c, {}, nullptr, out.Fn(), o);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->already_bound);
  EXPECT_NE(out.text.find("配对码输入超时"), std::string::npos);
  EXPECT_NE(out.text.find("多次输入配对码错误,正在刷新二维码…"), std::string::npos);
}

TEST_F(WeixinFake, LoginFollowsRedirectHost) {
  fake::FakeWeixin node2;
  ASSERT_TRUE(node2.Start());
  // The host comes with a scheme and a trailing slash; the scheme is kept and the slash dropped,
  // so BaseURL equals node2's address below.
  fake_.ScriptStatus("qr-1", {R"({"status":"scaned_but_redirect","redirect_host":")" +
                              node2.Base() + R"(/"})"});
  node2.ScriptStatus("qr-1", {R"({"status":"confirmed","bot_token":"t","ilink_bot_id":"b"})"});
  Client c(fake_.Base());
  Printed out;
  auto got = LoginWithQRCode(base::Background(), c, {}, nullptr, out.Fn(), FastLogin());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(c.BaseURL(), node2.Base());
  EXPECT_NE(out.text.find("扫码轮询切换到新节点: " + node2.Base() + "\n"), std::string::npos);
  EXPECT_EQ(node2.RequestsTo("get_qrcode_status").size(), 1u);
}

TEST_F(WeixinFake, LoginEndsWithTheCallersContext) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Client c(fake_.Base());
  Printed out;
  // The copy of cancel lets the thread own what it calls. std::jthread joins in its destructor,
  // which runs before ctx and cancel go away.
  std::jthread stopper([cancel = cancel] {
    std::this_thread::sleep_for(milliseconds(50));
    cancel();
  });
  auto got = LoginWithQRCode(ctx, c, {}, nullptr, out.Fn(), FastLogin());
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kCanceled)) << got.error().Message();
}

TEST_F(WeixinFake, LongPollCarriesCursorAndProbeSeesStaleToken) {
  fake_.AddToken("good");
  fake_.SetHold(milliseconds(10));
  Client c(fake_.Base());
  c.SetToken("good");
  fake_.PushMessage(Json{{"message_type", 1}, {"from_user_id", "u"}});
  auto u = c.GetUpdates(base::Background(), "");
  ASSERT_TRUE(u) << u.error().Message();
  ASSERT_EQ(u->msgs.size(), 1u);
  EXPECT_EQ(u->cursor, "c1");
  // Polling from c1 finds nothing new and succeeds with an empty cursor, which a caller must not
  // take for a new position.
  auto empty = c.GetUpdates(base::Background(), u->cursor);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->cursor, "");
  auto polls = fake_.RequestsTo("getupdates");
  ASSERT_EQ(polls.size(), 2u);
  Json second = *base::JsonParse(polls[1].body);
  EXPECT_EQ(second["get_updates_buf"], "c1");
  EXPECT_EQ(second["base_info"]["channel_version"], "2.4.6");
  EXPECT_EQ(second["base_info"]["bot_agent"].get<std::string>().rfind("kiv-harness/", 0), 0u);

  EXPECT_TRUE(c.ProbeToken(base::Background(), ""));
  fake_.RevokeToken("good");
  EXPECT_FALSE(c.ProbeToken(base::Background(), ""));
  auto stale = c.GetUpdates(base::Background(), "");
  ASSERT_FALSE(stale);
  EXPECT_TRUE(IsStaleToken(stale.error()));
  // A network failure is not a bad token.
  Client gone("http://127.0.0.1:1");
  // Nothing is expected to listen on port 1, so connecting fails without an HTTP reply and
  // ProbeToken has no ground to reject the token.
  EXPECT_TRUE(gone.ProbeToken(base::Background(), ""));
}

TEST_F(WeixinFake, SendMessageEnvelope) {
  fake_.AddToken("good");
  Client c(fake_.Base());
  c.SetToken("good");
  ASSERT_TRUE(c.SendMessage(base::Background(), "user-1", "ctx-1", "你好"));
  auto sent = fake_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  const Json& msg = sent[0]["msg"];
  EXPECT_EQ(msg["from_user_id"], "");
  EXPECT_EQ(msg["to_user_id"], "user-1");
  EXPECT_EQ(msg["message_type"], 2);
  EXPECT_EQ(msg["message_state"], 2);
  EXPECT_EQ(msg["context_token"], "ctx-1");
  // Compares the exact text, which works because Json keeps its keys in insertion order: type was
  // set before text_item.
  EXPECT_EQ(msg["item_list"].dump(), R"([{"type":1,"text_item":{"text":"你好"}}])");
  EXPECT_EQ(msg["client_id"].get<std::string>().rfind("zodovuze-weixin:", 0), 0u);
  ASSERT_TRUE(c.NotifyLifecycle(base::Background(), "ilink/bot/msg/notifystart"));
  EXPECT_EQ(fake_.RequestsTo("notifystart").size(), 1u);
}

// AES-128-ECB with PKCS#7 padding, or without any when `pad` is false.
std::string Encrypt(std::string_view plain, std::string_view key, bool pad = true) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    &EVP_CIPHER_CTX_free);
  EVP_EncryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  // Without padding the plain text has to be a multiple of 16 bytes long, as the hand-made bad
  // blocks below are; they carry their own padding bytes.
  EVP_CIPHER_CTX_set_padding(c.get(), pad ? 1 : 0);
  // Padding adds at most 16 bytes, so 32 spare ones are enough; resize then cuts to the n + m
  // bytes written.
  std::string out(plain.size() + 32, '\0');
  int n = 0, m = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  EVP_EncryptUpdate(c.get(), o, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c.get(), o + n, &m);
  out.resize(n + m);
  return out;
}

TEST_F(WeixinFake, MediaDecryptsImagesAndFiles) {
  const std::string key = "0123456789abcdef";
  const std::string hex = "30313233343536373839616263646566";  // the same key in hex
  // The explicit length takes exactly the eight signature bytes. With the body the text is 18
  // bytes, encrypted to 32, which is why one extra byte makes the 33 in the bad length case.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "image-body";
  fake_.SetBlob("p-raw", Encrypt(png, key));
  fake_.SetBlob("p-plain", png);
  fake_.SetBlob("doc.txt", Encrypt("report text", key));
  // PKCS#7 padding bytes run from 1 to 16 for this block size, so a final 0 is invalid in itself.
  fake_.SetBlob("badpad", Encrypt(std::string(15, 'a') + '\0', key, false));
  fake_.SetBlob("badlen", Encrypt(png, key) + "x");
  fake_.SetBlob("notimg", Encrypt("plain words", key));
  // The last byte claims two bytes of padding, but the one before it is 1 and not 2.
  fake_.SetBlob("inconsistent", Encrypt(std::string(14, 'a') + "\x01\x02", key, false));
  // The Base64 may hold the 16 key bytes or their 32 hex digits; both forms have to decrypt the
  // same blob.
  const std::string b64_raw = base::Base64Encode(key);
  const std::string b64_hex = base::Base64Encode(hex);

  auto image = [](Json media, std::string aeskey = "") {
    Json it = {{"media", std::move(media)}};
    if (!aeskey.empty()) it["aeskey"] = aeskey;
    return Json{{"type", 2}, {"image_item", std::move(it)}};
  };
  auto ref = [](std::string param, std::string key) {
    return Json{{"encrypt_query_param", std::move(param)}, {"aes_key", std::move(key)}};
  };
  // Where aeskey replaces the media key, "AAAA" decodes to just three bytes, so the image decrypts
  // only if the hex key is used. The foreign address is expected in the output without its query,
  // so that ?secret=1 is not printed.
  struct Case {
    std::string name;
    Json item;
    size_t images;
    std::string printed;  // expected in the output; empty: nothing printed
  } cases[] = {
      {"16-byte key", image(ref("p-raw", b64_raw)), 1, ""},
      {"32-hex key", image(ref("p-raw", b64_hex)), 1, ""},
      {"image aeskey replaces the media key", image(ref("p-raw", "AAAA"), hex), 1, ""},
      {"no key, no decryption", image(Json{{"encrypt_query_param", "p-plain"}}), 1, ""},
      {"full_url on the CDN",
       image(Json{{"full_url", fake_.Base() + "/media/p-raw"}, {"aes_key", b64_raw}}), 1, ""},
      {"bad padding", image(ref("badpad", b64_raw)), 0,
       "⚠️ 图片下载失败(忽略): 非法 PKCS7 填充值 0\n"},
      {"inconsistent padding", image(ref("inconsistent", b64_raw)), 0, "PKCS7 填充不一致"},
      {"bad length", image(ref("badlen", b64_raw)), 0, "密文长度 33 不是 16 的倍数"},
      {"bad key length", image(ref("p-raw", base::Base64Encode("short"))), 0,
       "aes_key 解码后为 5 字节（期望 16 字节或 32 位 hex）"},
      {"bad key base64", image(ref("p-raw", "!!")), 0, "aes_key base64 解码: "},
      {"not an image", image(ref("notimg", b64_raw)), 0,
       "解密后内容不是图片 (text/plain; charset=utf-8)"},
      {"missing blob", image(ref("nothing", b64_raw)), 0, "CDN 下载: HTTP 404"},
      {"no media", Json{{"type", 2}, {"image_item", Json::object()}}, 0,
       "image_item 缺少 media 字段"},
      {"empty reference", image(Json{{"aes_key", b64_raw}}), 0,
       "media 缺少 full_url / encrypt_query_param"},
      {"foreign full_url", image(Json{{"full_url", "http://127.0.0.2:1/x?secret=1"}}), 0,
       "⚠️ 图片下载失败(忽略): CDN 下载: 拒绝下载非微信 CDN 地址: http://127.0.0.2:1/x\n"},
  };
  // The fake is both API and CDN, so its address is the origin that a full_url has to match.
  Client c(fake_.Base(), fake_.Base());
  for (const auto& tc : cases) {
    Printed out;
    Json msg = {{"item_list", Json::array({tc.item})}};
    FetchedMedia got = FetchMedia(base::Background(), c, msg, out.Fn());
    ASSERT_EQ(got.images.size(), tc.images) << tc.name << ": " << out.text;
    if (tc.images) {
      EXPECT_EQ(got.images[0].mime, "image/png") << tc.name;
      EXPECT_EQ(got.images[0].b64, base::Base64Encode(png)) << tc.name;
    }
    if (tc.printed.empty()) {
      EXPECT_EQ(out.text, "") << tc.name;
    } else {
      EXPECT_NE(out.text.find(tc.printed), std::string::npos) << tc.name << ": " << out.text;
    }
  }

  // Files: the last file item wins.
  Json files = {{"item_list", Json::array({
                                  Json{{"type", 4}, {"file_item", {{"media", ref("p-plain", "")}, {"file_name", "a.png"}}}},
                                  Json{{"type", 4}, {"file_item", {{"media", ref("doc.txt", b64_hex)}, {"file_name", "../x/doc.txt"}}}},
                              })}};
  Printed out;
  FetchedMedia got = FetchMedia(base::Background(), c, files, out.Fn());
  EXPECT_EQ(out.text, "");
  ASSERT_TRUE(got.file);
  // The name is returned as it was sent, directories included; SafeFileName is what reduces such a
  // name to its last part.
  EXPECT_EQ(got.file->name, "../x/doc.txt");
  EXPECT_EQ(got.file->data, "report text");
  EXPECT_TRUE(got.images.empty());
}

TEST(MediaTest, AddressRuleKeepsToTheCdnOrigin) {
  // The scheme, host and port have to match those of the CDN, while the path may differ: /other
  // passes although it lies outside /c2c. Upper and lower case count as equal there, and a user
  // name before the host is refused even for the right host.
  const std::string cdn = "https://cdn.example/c2c";
  struct Case {
    std::string full_url;
    bool ok;
  } cases[] = {
      {"https://cdn.example/c2c/download?x=1", true},
      {"HTTPS://CDN.example/other", true},
      {"http://cdn.example/c2c/download", false},
      {"https://cdn.example:8443/x", false},
      {"https://cdn.example.evil/x", false},
      {"https://evil@cdn.example/x", false},
      {"https://cdn.example@evil/x", false},
      {"file:///etc/passwd", false},
      {"https://cdn.example/a b", false},
      {"//cdn.example/x", false},
  };
  for (const auto& tc : cases) {
    auto got = MediaURL({.full_url = tc.full_url}, cdn);
    EXPECT_EQ(static_cast<bool>(got), tc.ok) << tc.full_url;
  }
  // The parameter is percent-encoded, as a bare + would read as a space in a query, and the base's
  // trailing slash is not doubled.
  auto built = MediaURL({.encrypt_query_param = "a+b/c"}, "https://cdn.example/");
  ASSERT_TRUE(built);
  EXPECT_EQ(*built, "https://cdn.example/c2c/download?encrypted_query_param=a%2Bb%2Fc");
}

TEST(MediaTest, SafeFileNames) {
  // Both kinds of slash separate directories and the last part is kept. Control characters go, but
  // the printable rest of an escape sequence stays, so "\x1b[31m" leaves "[31m". Names with
  // nothing usable, such as ".." or "dir/", become empty.
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"}, {"../../etc/passwd", "passwd"}, {"a\\b\\c.txt", "c.txt"},
      {"x\ny\x1b[31m.txt", "xy[31m.txt"}, {"", ""}, {".", ""}, {"..", ""}, {"/", ""},
      {"dir/", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(SafeFileName(in), want) << in;
}

}  // namespace
}  // namespace qx::weixin
