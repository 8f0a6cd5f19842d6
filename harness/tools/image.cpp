/*
 * Turns an image file into a mime type and base64 data for the model. ReadImageFile and
 * ReadImageTool check the extension, read the file under a size limit and hand the bytes to
 * ImageFromBytes. That picks the decoder from the leading bytes, decodes the pixels, and either
 * passes the original bytes on or sends the pixels through Downscale and EncodePng. The declared
 * dimensions are checked before the full decode, which is what allocates the pixels. Downscale
 * leaves four-channel pixels premultiplied, and EncodePng undoes that.
 */
#include "harness/tools/image.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <zlib.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"

namespace qx::tools {
namespace {

enum class Format { kUnknown, kPng, kJpeg, kGif };

// Only these three decoders are used: stb knows more formats (BMP, PSD,
// TGA, ...), which a file named .png must not smuggle in.
Format Sniff(std::string_view d) {
  if (d.starts_with("\x89PNG\r\n\x1a\n")) return Format::kPng;
  if (d.starts_with("\xff\xd8")) return Format::kJpeg;
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return Format::kGif;
  return Format::kUnknown;
}

std::string Extension(std::string_view path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name.
  // Looking only at the last component keeps "dir.x/file" from having an extension; "a/b.PNG"
  // gives "png".
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLowerAscii(name.substr(dot + 1));
}

std::string DecodeFailure() {
  // Has to be asked straight after the failed stb call, since a later one can replace the reason.
  const char* why = stbi_failure_reason();
  return why ? why : "corrupt image";
}

uint32_t BigEndian32(std::string_view b) {
  // The step through uint8_t prevents sign extension: where char is signed, byte 0xff would widen
  // to 0xffffffff and spoil the higher bytes. The caller must supply at least 4 bytes.
  return uint32_t{static_cast<uint8_t>(b[0])} << 24 | uint32_t{static_cast<uint8_t>(b[1])} << 16 |
         uint32_t{static_cast<uint8_t>(b[2])} << 8 | uint32_t{static_cast<uint8_t>(b[3])};
}

// The PNG decoder grows its inflate buffer for as long as the compressed
// data goes on, so a small file of highly compressed zeros could make it
// allocate gigabytes before it notices that the rows are too long. The
// image data is inflated here first into a scratch buffer, counting, and
// refused once it passes what the header's size and format can hold.
base::Status CheckPngInflatedSize(std::string_view png) {
  // Skips the 8-byte signature, which Sniff has already matched; substr would throw on shorter
  // data.
  std::string_view rest = png.substr(8);
  uint64_t limit = 0;
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Fail("inflate: cannot start");
  // Releases zlib's state on every return below.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  unsigned char scratch[1 << 16];
  uint64_t total = 0;
  // A chunk is a 4-byte length, a 4-byte type, the body and a 4-byte checksum, so 12 bytes besides
  // the body.
  while (rest.size() >= 12) {
    uint32_t len = BigEndian32(rest);
    std::string_view type = rest.substr(4, 4);
    if (len > rest.size() - 12) break;  // truncated: the decoder reports it
    std::string_view body = rest.substr(8, len);
    rest.remove_prefix(12 + static_cast<size_t>(len));
    if (type == "IHDR" && len >= 13) {
      uint64_t w = BigEndian32(body), h = BigEndian32(body.substr(4));
      uint64_t depth = static_cast<uint8_t>(body[8]);
      // Indexed by PNG colour type: grey 1, RGB 3, palette 1, grey with alpha 2, RGBA 4. Types 1
      // and 5 don't exist; they and values above 6 count as 4 channels, the widest case.
      static constexpr int kChannels[] = {1, 0, 3, 1, 2, 0, 4};
      uint8_t color = static_cast<uint8_t>(body[9]);
      uint64_t ch = color < 7 ? kChannels[color] : 4;
      if (ch == 0) ch = 4;
      // Bits rounded up to whole bytes, plus the filter byte that starts a row. For 8-bit RGB, 100
      // pixels wide, that is (2400 + 7) / 8 + 1 = 301; with 50 rows the limit becomes 15050 + 232
      // = 15282.
      uint64_t row = (w * ch * depth + 7) / 8 + 1;
      // Interlaced images add a filter byte and a partial byte to each row
      // of each of the seven passes.
      limit = h * row + 2 * (2 * h + 16);
    } else if (type == "IDAT") {
      if (limit == 0) return base::Ok();  // no header first: the decoder refuses it
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
      zs.avail_in = static_cast<uInt>(body.size());
      // PNG splits one zlib stream over several IDAT chunks, so zs and total carry on from chunk
      // to chunk. The scratch buffer is overwritten on each pass, which keeps memory constant
      // however far the data expands.
      while (zs.avail_in > 0) {
        zs.next_out = scratch;
        zs.avail_out = sizeof scratch;
        int rc = inflate(&zs, Z_NO_FLUSH);
        total += sizeof scratch - zs.avail_out;
        if (total > limit) return base::Fail("image data inflates past the image's size");
        if (rc == Z_STREAM_END) return base::Ok();
        if (rc != Z_OK) return base::Ok();  // corrupt: the decoder reports it
      }
    } else if (type == "IEND") {
      break;
    }
  }
  return base::Ok();
}

// Decodes PNG, JPEG or GIF (first frame), checking the declared size first.
base::Result<Pixels> Decode(std::string_view data, Format format) {
  if (format == Format::kUnknown) return base::Fail("unknown image format");
  // stb takes the length as an int, and a larger size wouldn't survive the cast below.
  if (data.size() > static_cast<size_t>(INT32_MAX)) return base::Fail("image data too large");
  const auto* bytes = reinterpret_cast<const stbi_uc*>(data.data());
  const int len = static_cast<int>(data.size());
  int w = 0, h = 0, comp = 0;
  if (!stbi_info_from_memory(bytes, len, &w, &h, &comp)) return base::Fail(DecodeFailure());
  if (w <= 0 || h <= 0) return base::Fail("image has no pixels");
  // Multiplied in 64 bits, because 50000 x 50000 already exceeds an int.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kImageMaxPixels) {
    return base::Fail(fmt::format("image is {}x{} pixels, over the {}-megapixel limit", w, h,
                                  kImageMaxPixels / 1'000'000));
  }
  if (format == Format::kPng) {
    if (auto st = CheckPngInflatedSize(data); !st) return base::Fail(st.error());
  }
  // Opaque formats decode to RGB: a quarter less to hold and to average.
  const int want = (format == Format::kGif || comp == 2 || comp == 4) ? 4 : 3;
  int dw = 0, dh = 0, dcomp = 0;
  // stb converts to `want` channels and reports the file's own count in dcomp, so the buffer's
  // layout follows `want`.
  stbi_uc* px = stbi_load_from_memory(bytes, len, &dw, &dh, &dcomp, want);
  if (!px) return base::Fail(DecodeFailure());
  Pixels img;
  img.width = dw;
  img.height = dh;
  img.channels = want;
  // Copied so that the stb buffer can be freed here and Pixels owns its data.
  img.data.assign(px, px + static_cast<size_t>(dw) * dh * want);
  stbi_image_free(px);
  return img;
}

void AppendToString(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
}

}  // namespace

// Averages the block of source pixels behind each output pixel, so that the longer side becomes
// `limit`: 4000x1000 with limit 2000 gives 2000x500. An image that already fits is returned
// unchanged, with its premultiplied flag as it was.
Pixels Downscale(const Pixels& img, int limit) {
  const int w = img.width, h = img.height;
  if (w <= limit && h <= limit) return img;
  const double scale = static_cast<double>(limit) / static_cast<double>(std::max(w, h));
  // A very thin image would round down to nothing: 10000x1 at limit 1000 has a scaled height of
  // 0.1, which is raised to 1.
  const int nw = std::max(1, static_cast<int>(static_cast<double>(w) * scale));
  const int nh = std::max(1, static_cast<int>(static_cast<double>(h) * scale));
  const int ch = img.channels;
  Pixels out;
  out.width = nw;
  out.height = nh;
  out.channels = ch;
  out.premultiplied = ch == 4;
  out.data.resize(static_cast<size_t>(nw) * nh * ch);

  // Column spans are the same for every row.
  std::vector<int> x0(nw), x1(nw);
  for (int x = 0; x < nw; ++x) {
    // One span ends where the next begins, so no column is skipped: w = 5 and nw = 2 give 0 to 2
    // and 2 to 5. The product needs 64 bits for large sides.
    x0[x] = static_cast<int>(int64_t{x} * w / nw);
    x1[x] = static_cast<int>(int64_t{x + 1} * w / nw);
    // An empty span would make n zero in the division below.
    if (x1[x] <= x0[x]) x1[x] = x0[x] + 1;
  }
  // Source values in 16-bit premultiplied form, one row at a time.
  std::vector<uint32_t> row16(static_cast<size_t>(w) * ch);
  std::vector<uint64_t> sums(static_cast<size_t>(nw) * ch);
  const size_t stride = static_cast<size_t>(w) * ch;
  for (int y = 0; y < nh; ++y) {
    int y0 = static_cast<int>(int64_t{y} * h / nh);
    int y1 = static_cast<int>(int64_t{y + 1} * h / nh);
    if (y1 <= y0) y1 = y0 + 1;
    std::fill(sums.begin(), sums.end(), 0);
    for (int sy = y0; sy < y1; ++sy) {
      const uint8_t* src = img.data.data() + static_cast<size_t>(sy) * stride;
      if (ch == 3) {
        // Multiplying by 0x101 stretches 0..255 exactly onto 0..65535.
        for (size_t i = 0; i < stride; ++i) row16[i] = src[i] * 0x101u;
      } else {
        for (size_t i = 0; i < stride; i += 4) {
          uint32_t a = src[i + 3];
          for (int c = 0; c < 3; ++c) {
            uint32_t v = src[i + c] * 0x101u;
            // Weighting colour by alpha keeps the hidden colour of transparent pixels out of the
            // average. Colour 128 at alpha 128 becomes 32896 * 128 / 255 = 16512, which is 64 in 8
            // bits.
            row16[i + c] = img.premultiplied ? v : v * a / 0xff;
          }
          row16[i + 3] = a * 0x101u;
        }
      }
      for (int x = 0; x < nw; ++x) {
        uint64_t* s = &sums[static_cast<size_t>(x) * ch];
        const uint32_t* p = &row16[static_cast<size_t>(x0[x]) * ch];
        const uint32_t* end = &row16[static_cast<size_t>(x1[x]) * ch];
        for (; p < end; p += ch) {
          for (int c = 0; c < ch; ++c) s[c] += p[c];
        }
      }
    }
    uint8_t* dst = out.data.data() + static_cast<size_t>(y) * nw * ch;
    for (int x = 0; x < nw; ++x) {
      // Number of source pixels in the block. The mean is cut back to 8 bits without rounding: 255
      // and 0 average to 65535 / 2 = 32767, and >> 8 gives 127.
      const uint64_t n = static_cast<uint64_t>(x1[x] - x0[x]) * (y1 - y0);
      for (int c = 0; c < ch; ++c) {
        dst[static_cast<size_t>(x) * ch + c] =
            static_cast<uint8_t>((sums[static_cast<size_t>(x) * ch + c] / n) >> 8);
      }
    }
  }
  return out;
}

base::Result<std::string> EncodePng(const Pixels& img) {
  const size_t n = static_cast<size_t>(img.width) * img.height;
  const uint8_t* src = img.data.data();
  std::vector<uint8_t> converted;
  int comp = img.channels;
  if (img.channels == 4) {
    bool opaque = true;
    // At full alpha the premultiplied and straight forms are the same, so an opaque image can drop
    // its alpha channel without any conversion.
    for (size_t i = 0; i < n && opaque; ++i) opaque = src[i * 4 + 3] == 0xff;
    if (opaque) {
      converted.resize(n * 3);
      for (size_t i = 0; i < n; ++i) std::copy_n(src + i * 4, 3, &converted[i * 3]);
      comp = 3;
    } else if (img.premultiplied) {
      converted.assign(src, src + n * 4);
      for (size_t i = 0; i < n; ++i) {
        uint8_t* d = &converted[i * 4];
        // Alpha zero would divide by zero below, and the colour is lost anyway.
        if (d[3] == 0) {
          d[0] = d[1] = d[2] = 0;
        } else if (d[3] != 0xff) {
          // 8 to 16 bits and back out of premultiplied form in one step.
          constexpr uint64_t m = 0x101ull * 0xffff;
          uint64_t a = uint64_t{d[3]} * 0x101;
          // Colour 64 at alpha 128 gives 65535 / 2 = 32767 and then 127. The result fits a byte
          // only while no colour exceeds its alpha, which Downscale's averages keep true.
          for (int c = 0; c < 3; ++c) d[c] = static_cast<uint8_t>((d[c] * m / a) >> 8);
        }
      }
    }
    if (!converted.empty()) src = converted.data();
  }
  std::string out;
  if (!stbi_write_png_to_func(AppendToString, &out, img.width, img.height, comp, src,
                              img.width * comp)) {
    return base::Fail("encode png: failed");
  }
  return out;
}

base::Result<Image> ImageFromBytes(std::string_view ext, std::string_view data) {
  // The contents decide the decoder and the mime type; `ext` serves only the webp case and the
  // error text. A JPEG named .png is sent as image/jpeg.
  const Format format = Sniff(data);
  auto px = Decode(data, format);
  if (!px) {
    // Sniff has no webp case, so such data fails in Decode and goes on unscaled, up to its own
    // size limit. A PNG with a .webp name decodes and never gets here.
    if (ext == "webp") {
      if (data.size() > kWebpPassMaxBytes) {
        return base::Fail(
            fmt::format("webp file too large to pass through ({} bytes)", data.size()));
      }
      return Image{"image/webp", base::Base64Encode(data)};
    }
    return base::Fail(base::Wrap(px.error(), fmt::format("decode {} image", ext)));
  }
  // A GIF becomes a PNG of its first frame even when it is small enough.
  if (format == Format::kGif || px->width > kImageMaxSide || px->height > kImageMaxSide) {
    auto png = EncodePng(Downscale(*px, kImageMaxSide));
    if (!png) return base::Fail(png.error());
    return Image{"image/png", base::Base64Encode(*png)};
  }
  // Within the limits the original bytes are sent and the decoded pixels are dropped, which avoids
  // a second lossy or larger encoding.
  return Image{format == Format::kPng ? "image/png" : "image/jpeg", base::Base64Encode(data)};
}

namespace {

// Expects the lower-case form without a dot that Extension returns; an empty extension is refused
// too.
base::Status CheckExtension(const std::string& ext) {
  for (std::string_view ok : {"png", "jpg", "jpeg", "webp", "gif"}) {
    if (ext == ok) return base::Ok();
  }
  return base::Fail(fmt::format("unsupported image type {} (supported: png/jpg/jpeg/webp/gif)",
                                base::Quote(ext)));
}

// Reads the regular file opened as `fd`, refusing one over the limit before
// reading it.
base::Result<std::string> ReadLimited(int fd, const struct stat& st, const std::string& shown) {
  if (static_cast<uint64_t>(st.st_size) > kImageMaxFileBytes) {
    return base::Fail(fmt::format("image file too large ({} bytes)", st.st_size));
  }
  auto data = base::ReadAllFd(fd, shown, kImageMaxFileBytes);
  if (!data) {
    // It grew after the size was taken.
    return base::Fail(fmt::format("image file too large (over {} bytes)", kImageMaxFileBytes));
  }
  return data;
}

}  // namespace

// Consults no FsPolicy and follows links, unlike ReadImageTool, so the caller answers for the
// path. With a link, the extension comes from the link's own name.
base::Result<Image> ReadImageFile(const std::string& path) {
  std::string ext = Extension(path);
  if (auto st = CheckExtension(ext); !st) return base::Fail(st.error());
  struct stat st {};
  auto fd = base::OpenRegularAt(AT_FDCWD, path, path, /*follow=*/true, UINT64_MAX, &st);
  if (!fd) return base::Fail(fd.error());
  auto data = ReadLimited(fd->get(), st, path);
  if (!data) return base::Fail(data.error());
  return ImageFromBytes(ext, *data);
}

base::Result<Result> ReadImageTool(const std::shared_ptr<FsPolicy>& fs, const base::ContextPtr&,
                                   std::string_view args) {
  std::string file_path;
  auto decoded = DecodeJSON(
      args, [&](const base::Json& j) { return base::JsonGet(j, "file_path", file_path); });
  if (!decoded) return base::Fail(decoded.error());
  if (file_path.empty()) return base::Fail("file_path is required");
  // `real` is the path that gets opened; `resolved` supplies the extension and the name in error
  // messages.
  auto target = fs->CheckReadTarget(file_path);
  if (!target) return base::Fail(target.error());

  std::string ext = Extension(target->resolved);
  if (auto st = CheckExtension(ext); !st) return base::Fail(st.error());
  // The file judged by the check is the one read: its folder is opened
  // without following links, and the file itself must not be one.
  auto dir = base::OpenDirNoFollow(base::Dirname(target->real), false, 0755);
  if (!dir) {
    // Reports the image's path as missing, where the original error would concern its folder.
    if (base::IsNotExist(dir.error())) {
      return base::Fail(base::PathError("open", target->resolved, ENOENT));
    }
    return base::Fail(dir.error());
  }
  struct stat st {};
  // Opened by its base name relative to the folder already held open, so a folder swapped in at
  // that path meanwhile has no effect.
  auto fd = base::OpenRegularAt(dir->get(), base::Basename(target->real), target->resolved,
                                /*follow=*/false, UINT64_MAX, &st);
  if (!fd) return base::Fail(fd.error());
  auto data = ReadLimited(fd->get(), st, target->resolved);
  if (!data) return base::Fail(data.error());
  auto img = ImageFromBytes(ext, *data);
  if (!img) return base::Fail(img.error());

  Result r = TextResult(fmt::format(
      "image {} ({}) loaded and will be attached to your next context as an image part; "
      "describe/analyze it directly",
      file_path, img->mime));
  // Moved only after the text above has read img->mime.
  r.images.push_back(std::move(*img));
  return r;
}

void RegisterReadImage(Registry& registry, std::shared_ptr<FsPolicy> fs) {
  // The handler holds its own reference to the policy, which therefore lives at least as long as
  // the handler.
  registry.Register("read_image",
                    [fs = std::move(fs)](const base::ContextPtr& ctx, std::string_view args) {
                      return ReadImageTool(fs, ctx, args);
                    });
}

}  // namespace qx::tools
