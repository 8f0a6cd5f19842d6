// Images and files that WeChat users send: the media references of a
// message, the address rule, the download from the media CDN and the
// AES-128-ECB decryption with PKCS#7 padding.
//
// A sender controls every field of a message, full_url included, so the
// download address is checked before anything is fetched: only the
// configured CDN's scheme and host (https on WeChat's CDN host in a real
// build) are accepted, and redirects are not followed.
//
// Pure functions apart from FetchMedia, which uses the shared client; safe
// from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/result.h"
#include "harness/weixin/client.h"
#include "harness/weixin/login.h"

namespace qx::weixin {

struct MediaRef {
  std::string encrypt_query_param;
  std::string aes_key;  // base64; empty: the bytes are not encrypted
  std::string full_url;
};

struct InboundFile {
  std::string name;  // as the sender gave it; see SafeFileName
  std::string data;
};

struct FetchedMedia {
  std::vector<tools::Image> images;
  std::optional<InboundFile> file;
};

// Fetches and decrypts every image and the last file of a message. A
// failing item is printed ("⚠️ 图片下载失败(忽略): ...") and skipped.
FetchedMedia FetchMedia(const base::ContextPtr& ctx, Client& client,
                        const nlohmann::ordered_json& msg, const Print& print);

// The address a reference is fetched from, or the refusal of a full_url
// that is not on `cdn_base`'s scheme and host.
[[nodiscard]] base::Result<std::string> MediaURL(const MediaRef& ref, std::string_view cdn_base);

// The 16-byte AES key of a base64 key text (16 raw bytes or 32 hex digits).
[[nodiscard]] base::Result<std::string> DecodeMediaKey(std::string_view b64);
// AES-128-ECB decryption and PKCS#7 unpadding.
[[nodiscard]] base::Result<std::string> DecryptMedia(std::string_view data, std::string_view key);

// The content type of `data` by the HTTP sniffing rules (the image and
// plain cases; everything else is "application/octet-stream").
std::string SniffContentType(std::string_view data);

// The base name of a sender's file name without control characters, or
// empty when nothing usable is left ("", ".", "..", "/").
std::string SafeFileName(std::string_view name);

}  // namespace qx::weixin
