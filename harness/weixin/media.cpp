/*
 * Turns the image and file items of a message into bytes. FetchMedia walks the items; for each,
 * ReadRef extracts the reference, and Fetch resolves its address with MediaURL, downloads it and,
 * when there is a key, passes the data through DecodeMediaKey and DecryptMedia. Images must then
 * pass SniffContentType, since the type is judged by content and not by what the sender claims.
 * Errors travel up as results and end as one printed line per item, so one bad item does not stop
 * the others.
 */
#include "harness/weixin/media.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>
#include <utility>

#include "base/encoding.h"
#include "base/http_client.h"
#include "base/json_value.h"
#include "base/strings.h"

namespace qx::weixin {
namespace {

using base::Json;

// The AES block size, which is also the largest PKCS#7 padding value for it.
constexpr size_t kBlock = 16;

// True for an empty text, so callers check the length as well.
bool IsHex(std::string_view s) {
  for (char c : s)
    if (base::HexDigitValue(c) < 0) return false;
  return true;
}

// Expects digits already checked by IsHex. Each pair makes one byte: "4a" gives 4 * 16 + 10 = 74.
// An odd last digit is ignored.
std::string HexDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out += static_cast<char>(base::HexDigitValue(s[i]) * 16 + base::HexDigitValue(s[i + 1]));
  return out;
}

// Reads item[field]["media"]. On failure it returns nothing and sets *err, with `missing` as the
// text when the object is not there.
std::optional<MediaRef> ReadRef(const Json& item, const char* field, const char* missing,
                                base::Error* err) {
  auto it = item.find(field);
  const Json* media = nullptr;
  if (it != item.end() && it->is_object()) {
    if (auto m = it->find("media"); m != it->end() && m->is_object()) media = &*m;
  }
  if (!media) {
    *err = base::Error(missing);
    return std::nullopt;
  }
  MediaRef ref{base::JsonStringOrEmpty(*media, "encrypt_query_param"), base::JsonStringOrEmpty(*media, "aes_key"), base::JsonStringOrEmpty(*media, "full_url")};
  // One of the two addresses is enough; a missing key is no error here, because Fetch then takes
  // the data as plain.
  if (ref.full_url.empty() && ref.encrypt_query_param.empty()) {
    *err = base::Error("media 缺少 full_url / encrypt_query_param");
    return std::nullopt;
  }
  return ref;
}

// scheme://authority of an absolute URL, lower-cased, or empty when the
// text is not one (user info, spaces and control characters refused).
std::string Origin(std::string_view url) {
  size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return "";
  size_t end = url.find_first_of("/?#", colon + 3);
  std::string_view authority = url.substr(colon + 3, end == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : end - colon - 3);
  // User info could make another host look like the expected one, and some URL parsers read a
  // backslash as a slash; both would let this split disagree with the one used for the request.
  if (authority.empty() || authority.find('@') != std::string_view::npos ||
      authority.find('\\') != std::string_view::npos)
    return "";
  // The whole URL is scanned, not only the authority.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return "";
  return base::ToLowerAscii(url.substr(0, colon + 3)) + base::ToLowerAscii(authority);
}

base::Result<std::string> Fetch(const base::ContextPtr& ctx, Client& client, const MediaRef& ref) {
  auto url = MediaURL(ref, client.CdnBase());
  if (!url) return base::Fail(base::Wrap(url.error(), "CDN 下载"));
  auto data = client.Download(ctx, *url);
  if (!data) return base::Fail(base::Wrap(data.error(), "CDN 下载"));
  if (ref.aes_key.empty()) return data;
  auto key = DecodeMediaKey(ref.aes_key);
  if (!key) return base::Fail(key.error());
  return DecryptMedia(*data, *key);
}

}  // namespace

base::Result<std::string> MediaURL(const MediaRef& ref, std::string_view cdn_base) {
  while (!cdn_base.empty() && cdn_base.back() == '/') cdn_base.remove_suffix(1);
  // A full_url wins over the query parameter. Without one the address is built on the configured
  // base, whose trailing slashes were cut so that the path does not begin with two.
  if (ref.full_url.empty())
    return std::string(cdn_base) + "/c2c/download?encrypted_query_param=" +
           base::QueryEscape(ref.encrypt_query_param);
  // Whole origins are compared for equality. A prefix test would also accept a longer host name
  // that merely begins with the expected one.
  const std::string want = Origin(cdn_base);
  const std::string got = Origin(ref.full_url);
  // The configured base decides the scheme: https in a real build; only a
  // test build may point it at a plain-http fake.
  if (want.empty() || got != want)
    return base::Fail("拒绝下载非微信 CDN 地址: " + base::RedactUrl(ref.full_url));
  return ref.full_url;
}

// The decoded bytes are either the key itself or its hex spelling: 16 bytes are returned as they
// are, and 32 hex digits are decoded once more to 16 bytes.
base::Result<std::string> DecodeMediaKey(std::string_view b64) {
  auto raw = base::Base64Decode(b64);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "aes_key base64 解码"));
  if (raw->size() == 16) return std::move(*raw);
  if (raw->size() == 32 && IsHex(*raw)) return HexDecode(*raw);
  return base::Fail(fmt::format("aes_key 解码后为 {} 字节（期望 16 字节或 32 位 hex）", raw->size()));
}

base::Result<std::string> DecryptMedia(std::string_view data, std::string_view key) {
  if (key.size() != 16) return base::Fail(fmt::format("AES 密钥长度 {} 不是 16", key.size()));
  // Padded ciphertext is at least one block and a whole number of blocks: 48 bytes pass, 50 do
  // not.
  if (data.empty() || data.size() % kBlock != 0)
    return base::Fail(fmt::format("密文长度 {} 不是 {} 的倍数", data.size(), kBlock));
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(),
                                                                    &EVP_CIPHER_CTX_free);
  std::string out(data.size(), '\0');
  int n = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // OpenSSL's own padding is turned off, so EVP_DecryptUpdate returns every block at once and no
  // final call is needed; the padding is checked by hand below. With it on, the last block would
  // be held back and n would fall short of the input size.
  if (!c ||
      EVP_DecryptInit_ex(c.get(), EVP_aes_128_ecb(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1 ||
      EVP_DecryptUpdate(c.get(), o, &n, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      static_cast<size_t>(n) != data.size())
    return base::Fail("AES 解密失败");
  const unsigned pad = static_cast<unsigned char>(out.back());
  // This range keeps the subtraction below from passing zero. A 5-byte text fills its block with
  // eleven bytes of value 11, and 16 - 11 gives 5 again; a text that fills its last block carries
  // a further block of sixteen 16s.
  if (pad < 1 || pad > kBlock) return base::Fail(fmt::format("非法 PKCS7 填充值 {}", pad));
  for (size_t i = out.size() - pad; i < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) != pad) return base::Fail("PKCS7 填充不一致");
  out.resize(out.size() - pad);
  return out;
}

std::string SniffContentType(std::string_view d) {
  // For data shorter than the prefix substr yields less, and the comparison is simply false.
  auto starts = [&](std::string_view p) { return d.substr(0, p.size()) == p; };
  // The length is given because these signatures contain zero bytes, at which a plain literal
  // would end.
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped.
  if (d.size() >= 14 && starts("RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("PK\x03\x04")) return "application/zip";
  // Only the first 512 bytes are looked at. Tab, line feed, form feed, carriage return and escape
  // count as text, and so does empty data.
  for (unsigned char c : d.substr(0, 512)) {
    if (c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Both kinds of slash end a folder part, whatever the platform: "..\a/b.txt" gives "b.txt". Bytes
// from 0x80 up are kept, so UTF-8 names survive.
std::string SafeFileName(std::string_view name) {
  size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out;
  for (unsigned char c : name)
    if (c >= 0x20 && c != 0x7f) out += static_cast<char>(c);
  if (out.empty() || out == "." || out == "..") return "";
  return out;
}

FetchedMedia FetchMedia(const base::ContextPtr& ctx, Client& client, const Json& msg,
                        const Print& print) {
  FetchedMedia out;
  auto items = msg.find("item_list");
  if (items == msg.end() || !items->is_array()) return out;
  for (const Json& item : *items) {
    if (!item.is_object()) continue;
    auto type = item.find("type");
    if (type == item.end() || !type->is_number_integer()) continue;
    const long long t = type->get<long long>();
    base::Error err;
    if (t == 2) {
      auto ref = ReadRef(item, "image_item", "image_item 缺少 media 字段", &err);
      if (ref) {
        std::string aeskey = base::JsonStringOrEmpty(item.at("image_item"), "aeskey");
        // When the item has its own hex key it replaces the one in the reference, re-encoded as
        // base64 because Fetch expects that form.
        if (aeskey.size() == 32 && IsHex(aeskey)) ref->aes_key = base::Base64Encode(HexDecode(aeskey));
        auto data = Fetch(ctx, client, *ref);
        if (data) {
          std::string mime = SniffContentType(*data);
          if (mime.rfind("image/", 0) == 0) {
            out.images.push_back({std::move(mime), base::Base64Encode(*data)});
            // Success skips the message below, which the failure paths of this branch share.
            continue;
          }
          err = base::Error(fmt::format("解密后内容不是图片 ({})", mime));
        } else {
          err = data.error();
        }
      }
      print(fmt::format("⚠️ 图片下载失败(忽略): {}\n", err.Message()));
    } else if (t == 4) {
      auto ref = ReadRef(item, "file_item", "file_item 缺少 media 字段", &err);
      if (ref) {
        auto data = Fetch(ctx, client, *ref);
        if (data) {
          // A later file item replaces an earlier one, so the last that downloads is kept.
          out.file = InboundFile{base::JsonStringOrEmpty(item.at("file_item"), "file_name"), std::move(*data)};
          continue;
        }
        err = data.error();
      }
      print(fmt::format("⚠️ 文件下载失败(忽略): {}\n", err.Message()));
    }
  }
  return out;
}

}  // namespace qx::weixin
