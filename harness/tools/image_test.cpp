/*
 * Builds its inputs in memory and runs them through the image code at three depths. Gradients
 * encoded by stb, PNG chunks assembled by hand and a literal GIF serve as files, so no fixture is
 * needed on disk. Downscale and EncodePng are first called directly on raw pixels, then
 * ReadImageFile gets files written to a temporary directory, and last ReadImageTool gets JSON
 * arguments and a workspace policy. The table tests compare error texts by prefix, so the part of
 * a message that a decoder or the system words stays free.
 */
#include "harness/tools/image.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <zlib.h>

#include "base/json_value.h"
#include "base/encoding.h"
#include "harness/tools/fs_testutil.h"

namespace qx::tools {
namespace {

using testutil::TempDir;

// Write callback for stb, which may deliver one encoded image in several calls; `ctx` is the
// std::string that collects them, so it must outlive the encoder call.
void Append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
}

// An RGB image with a gradient, so the encoders have something to encode.
std::vector<uint8_t> Gradient(int w, int h) {
  // Widened before multiplying, so the product is computed in size_t and not in int.
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
      // The cast wraps at 256, so column 300 gets red 44; the ramp repeats across wide images.
      p[0] = static_cast<uint8_t>(x);
      p[1] = static_cast<uint8_t>(y);
      p[2] = 200;
    }
  }
  return px;
}

std::string Png(int w, int h) {
  std::string out;
  auto px = Gradient(w, h);
  // The stride is w * 3 because Gradient packs its rows without padding.
  EXPECT_TRUE(stbi_write_png_to_func(Append, &out, w, h, 3, px.data(), w * 3));
  return out;
}

std::string Jpeg(int w, int h) {
  std::string out;
  auto px = Gradient(w, h);
  EXPECT_TRUE(stbi_write_jpg_to_func(Append, &out, w, h, 3, px.data(), 90));
  return out;
}

// One PNG chunk: the big-endian length of the body alone, the type, the body, then the CRC. A
// 13-byte body starts with 00 00 00 0d.
std::string Chunk(std::string_view type, std::string_view body) {
  std::string c;
  for (int s : {24, 16, 8, 0}) c += static_cast<char>((body.size() >> s) & 0xff);
  std::string tb = std::string(type) + std::string(body);
  // The checksum covers type and body but not the length, hence the joined string.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(tb.data()), static_cast<uInt>(tb.size()));
  c += tb;
  for (int s : {24, 16, 8, 0}) c += static_cast<char>((crc >> s) & 0xff);
  return c;
}

// A 1000 x 1000 RGB PNG whose image data inflates to 64 MiB of zeros, far
// more than its 3 MB of rows.
std::string InflateBomb() {
  std::string zeros(64 << 20, '\0');
  // compress2 uses `n` both ways: the buffer's capacity going in, the compressed length coming
  // out. Without the resize below, the chunk would carry unused zero bytes.
  uLongf n = compressBound(zeros.size());
  std::string z(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &n,
                      reinterpret_cast<const Bytef*>(zeros.data()), zeros.size(), 9),
            Z_OK);
  z.resize(n);
  // The length is given because the literal holds NUL bytes; built from the bare pointer, the
  // string would end at the first one.
  const std::string ihdr("\x00\x00\x03\xe8\x00\x00\x03\xe8\x08\x02\x00\x00\x00", 13);
  return "\x89PNG\r\n\x1a\n" + Chunk("IHDR", ihdr) + Chunk("IDAT", z) + Chunk("IEND", "");
}

// One red pixel.
const std::string kGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
    ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;",
    35);

// Width and height as the decoded base64 PNG says, or -1.
std::pair<int, int> PngSize(const Image& img) {
  // The data is checked by decoding it again.
  std::string bin;
  {
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Each character adds six bits and a byte leaves as soon as eight are pending, so four
    // characters leave 4, 2 and 0 bits behind after their three bytes. Old bits shifted out of the
    // top of `acc` have already been emitted.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : img.b64) {
      if (c == '=') break;
      acc = (acc << 6) | static_cast<uint32_t>(kAlphabet.find(c));
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bin += static_cast<char>((acc >> bits) & 0xff);
      }
    }
  }
  int w = -1, h = -1, comp = 0;
  // Parses only the header, so this confirms the format and the dimensions but not the pixel data.
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bin.data()),
                             static_cast<int>(bin.size()), &w, &h, &comp)) {
    return {-1, -1};
  }
  return {w, h};
}

TEST(ImageTest, DownscaleSizes) {
  struct Case {
    int w, h, want_w, want_h;
  };
  // The sizes pin truncation and the lower bound. 3000 x 1000 scales by 1568 / 3000, so 522.67
  // becomes 522; 5000 x 1 would give a height of 0.31 and is held at 1. The 1568 square sits
  // exactly on the limit and keeps its size.
  const Case cases[] = {
      {3000, 10, 1567, 5},    {2000, 1000, 1568, 784}, {3000, 1000, 1567, 522},
      {1000, 2000, 784, 1568}, {1568, 1568, 1568, 1568}, {5000, 1, 1568, 1},
  };
  for (const Case& c : cases) {
    Pixels p;
    p.width = c.w;
    p.height = c.h;
    p.channels = 3;
    // With every byte equal, the mean of each box is 7 whatever its size, so a wrong divisor would
    // show in the first byte.
    p.data.assign(static_cast<size_t>(c.w) * c.h * 3, 7);
    Pixels out = Downscale(p, kImageMaxSide);
    EXPECT_EQ(out.width, c.want_w) << c.w << "x" << c.h;
    EXPECT_EQ(out.height, c.want_h) << c.w << "x" << c.h;
    EXPECT_EQ(out.data.size(), static_cast<size_t>(out.width) * out.height * 3);
    EXPECT_EQ(out.data[0], 7);
  }
}

TEST(ImageTest, DownscaleAveragesPremultipliedBoxes) {
  // RGB: a box of black and white gives the mean in 16-bit form, shifted.
  Pixels rgb{4, 1, 3, false, {0, 0, 0, 255, 255, 255, 10, 10, 10, 20, 20, 20}};
  // The mean is truncated, not rounded: 0 and 255 average 127.5 and give 127.
  EXPECT_EQ(Downscale(rgb, 2).data, (std::vector<uint8_t>{127, 127, 127, 15, 15, 15}));
  // RGBA: half-transparent red next to clear comes out premultiplied, and the
  // PNG holds it unpremultiplied again.
  Pixels rgba{2, 1, 4, false, {255, 0, 0, 128, 9, 9, 9, 0}};
  // Red 255 at alpha 128 premultiplies to 128, and averaging with the clear pixel gives 64 for red
  // and alpha alike. The clear pixel's 9s have weight zero and must not tint the result.
  Pixels small = Downscale(rgba, 1);
  EXPECT_TRUE(small.premultiplied);
  EXPECT_EQ(small.data, (std::vector<uint8_t>{64, 0, 0, 64}));
  auto png = EncodePng(small);
  ASSERT_TRUE(png);
  int w, h, comp;
  // Asks for four channels, while `comp` still reports what the file holds, so the check on it
  // proves that alpha was written. Dividing red 64 by alpha 64 restores 255.
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png->data()),
                                      static_cast<int>(png->size()), &w, &h, &comp, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(comp, 4);
  EXPECT_EQ(std::vector<uint8_t>(px, px + 4), (std::vector<uint8_t>{255, 0, 0, 64}));
  stbi_image_free(px);
}

TEST(ImageTest, FilesByContentAndLimits) {
  TempDir dir;
  // A PNG header that declares 12000 x 12000 pixels in a tiny file.
  std::string huge = Png(1, 1);
  // Width and height are the big-endian words at offsets 16 and 20, after the 8-byte signature and
  // the IHDR chunk's length and type. 0x2ee0 is 12000, and 12000 x 12000 makes 144 million pixels,
  // over the 100 million allowed.
  for (int i : {16, 17, 18, 19, 20, 21, 22, 23}) huge[i] = 0;
  huge[18] = 0x2e, huge[19] = '\xe0', huge[22] = 0x2e, huge[23] = '\xe0';
  const std::string png = Png(40, 30);
  const std::string jpeg = Jpeg(1000, 800);
  const std::string webp = "RIFF\x10\x00\x00\x00WEBPVP8 not really decoded";

  struct Case {
    std::string name;
    std::string data;
    std::string want_mime;  // or the error's beginning after "error: "
    int want_w = 0;         // PNG output size, 0: the bytes go out unchanged
    int want_h = 0;
  };
  // The pairs of name and content separate the two checks. PNG bytes named .jpg go out as
  // image/png, yet the same bytes named .bmp are refused for the extension. The oversized webp is
  // only a run of letters, so its refusal rests on extension and size. The GIF is within the side
  // limit and still becomes a PNG.
  const std::vector<Case> cases = {
      {"a.png", png, "image/png"},
      {"A.PNG", png, "image/png"},
      {"png-named.jpg", png, "image/png"},
      {"photo.jpeg", jpeg, "image/jpeg"},
      {"wide.png", Png(2000, 1000), "image/png", 1568, 784},
      {"wider.png", Png(3000, 1000), "image/png", 1567, 522},
      {"big.jpg", Jpeg(3136, 100), "image/png", 1568, 50},
      {"dot.gif", kGif, "image/png", 1, 1},
      {"pic.webp", webp, "image/webp"},
      {"big.webp", std::string(5 << 20, 'w'),
       "error: webp file too large to pass through (5242880 bytes)"},
      {"x.bmp", png, "error: unsupported image type \"bmp\" (supported: png/jpg/jpeg/webp/gif)"},
      {"noext", png, "error: unsupported image type \"\" (supported: png/jpg/jpeg/webp/gif)"},
      {"cut.png", png.substr(0, png.size() / 2), "error: decode png image: "},
      {"cut.jpg", jpeg.substr(0, 200), "error: decode jpg image: "},
      {"text.gif", "just text", "error: decode gif image: unknown image format"},
      {"huge.png", huge, "error: decode png image: image is 12000x12000 pixels, over the"},
      {"bomb.png", InflateBomb(),
       "error: decode png image: image data inflates past the image's size"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write(c.name, c.data);
    auto img = ReadImageFile(path);
    if (c.want_mime.starts_with("error: ")) {
      ASSERT_FALSE(img) << c.name;
      // Cut to the length of the expectation, so a case may stop before the variable end of a
      // message.
      EXPECT_EQ(("error: " + img.error().Message()).substr(0, c.want_mime.size()), c.want_mime)
          << c.name;
      continue;
    }
    ASSERT_TRUE(img) << c.name << ": " << img.error().Message();
    EXPECT_EQ(img->mime, c.want_mime) << c.name;
    if (c.want_w == 0) {
      // Unscaled files must arrive byte for byte; re-encoding them would change the base64 even if
      // the pixels stayed equal.
      EXPECT_EQ(img->b64, base::Base64Encode(c.data)) << c.name;
    } else {
      EXPECT_EQ(PngSize(*img), std::make_pair(c.want_w, c.want_h)) << c.name;
    }
  }

  // Over 20 MiB is refused before it is read.
  std::string big = dir.Join("big.png");
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // Extends the file to one byte over the limit without writing any data. Its content is no valid
  // PNG, so getting the size message shows that the size is checked before decoding.
  ASSERT_EQ(::ftruncate(fd, (20 << 20) + 1), 0);
  ::close(fd);
  auto img = ReadImageFile(big);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().Message(), "image file too large (20971521 bytes)");
}

TEST(ImageTest, ToolReadsThroughThePolicy) {
  TempDir ws;
  ws.Write("img/a.png", Png(3, 2));
  auto fs = std::make_shared<FsPolicy>(ws.path(), false, false, nullptr, ws.Join("grants.json"));
  struct Case {
    std::string args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({})", "error: file_path is required"},
      {R"({"file_path":"img/a.png"})",
       "image img/a.png (image/png) loaded and will be attached to your next context as an image "
       "part; describe/analyze it directly"},
      {R"({"file_path":"img/missing.png"})", "error: open "},
  };
  for (const Case& c : cases) {
    auto r = ReadImageTool(fs, base::Background(), c.args);
    // Folds success and failure into one string, so a single table covers both.
    std::string got = r ? r->text : "error: " + r.error().Message();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.args;
    if (r) {
      EXPECT_EQ(r->images.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace qx::tools
