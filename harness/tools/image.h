// read_image: an image file from the workspace attached to the model's next
// request. PNG and JPEG files within the size limits go out byte for byte;
// GIF (its first frame) and anything wider or taller than kImageMaxSide is
// box-filtered down and sent as PNG; WebP is never decoded and only passed
// through up to kWebpPassMaxBytes. The format is told by the content, not by
// the extension, which only has to name one of the supported types.
//
// Hostile files cost little: at most kImageMaxFileBytes are read, the
// dimensions are read from the header before anything is decoded, and an
// image over kImageMaxPixels is refused, so a small file declaring a huge
// canvas never allocates it. Truncated or corrupt data ends in an error.
//
// Thread safety: pure functions of their inputs; read_image calls may run
// in parallel.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/fspolicy.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace qx::tools {

inline constexpr int kImageMaxSide = 1568;
inline constexpr uint64_t kImageMaxFileBytes = 20 << 20;
inline constexpr uint64_t kWebpPassMaxBytes = 4 << 20;
inline constexpr uint64_t kImageMaxPixels = 100'000'000;

// 8-bit pixels, `channels` (3: RGB, 4: RGBA) per pixel, rows packed.
struct Pixels {
  int width = 0;
  int height = 0;
  int channels = 4;
  // RGBA only: whether the colour values are already multiplied by alpha.
  bool premultiplied = false;
  std::vector<uint8_t> data;
};

// The image shrunk so that its longer side is at most `limit`: each output
// pixel is the mean of its source box in 16-bit alpha-premultiplied form,
// so the result is premultiplied RGBA (or RGB for an RGB source). An image
// within the limit comes back unchanged. The longer side may come out one
// pixel short (3000 gives 1567), as the size is scaled in floating point
// and truncated.
Pixels Downscale(const Pixels& img, int limit);

// PNG bytes: RGB when every pixel is opaque, else non-premultiplied RGBA.
base::Result<std::string> EncodePng(const Pixels& img);

// The image of `data` for a file with the lower-cased extension `ext`.
base::Result<Image> ImageFromBytes(std::string_view ext, std::string_view data);

// The image of the file at `path` (links followed).
base::Result<Image> ReadImageFile(const std::string& path);

base::Result<Result> ReadImageTool(const std::shared_ptr<FsPolicy>& fs,
                                   const base::ContextPtr& ctx, std::string_view args);
void RegisterReadImage(Registry& registry, std::shared_ptr<FsPolicy> fs);

}  // namespace qx::tools
