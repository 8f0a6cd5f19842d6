// What read_image does to one file, as a program hyperfine can time against
// ImageMagick's convert: read, decode, scale down to 1568 and encode as PNG
// (the Base64 text is made too, as the tool makes it).
//
//   image_bench make FILE.jpg W H    writes a JPEG test photo of W x H
//   image_bench read FILE            one read_image of FILE
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <stb/stb_image_write.h>

#include "harness/tools/image.h"

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 5) {
    int w = std::atoi(argv[3]), h = std::atoi(argv[4]);
    // Smooth shapes with some fine grain, like a photo, so the encoder and
    // the decoder have real work.
    std::vector<unsigned char> px(static_cast<size_t>(w) * h * 3);
    unsigned seed = 1;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        seed = seed * 1103515245 + 12345;
        int grain = static_cast<int>((seed >> 16) & 15);
        unsigned char* p = &px[(static_cast<size_t>(y) * w + x) * 3];
        p[0] = static_cast<unsigned char>(128 + 100 * std::sin(x / 170.0) + grain);
        p[1] = static_cast<unsigned char>(128 + 100 * std::cos(y / 130.0) - grain);
        p[2] = static_cast<unsigned char>((x + y) / 28 % 256);
      }
    }
    return stbi_write_jpg(argv[2], w, h, 3, px.data(), 90) ? 0 : 1;
  }
  if (mode == "read" && argc == 3) {
    auto img = qx::tools::ReadImageFile(argv[2]);
    if (!img) {
      std::fprintf(stderr, "%s\n", img.error().Message().c_str());
      return 1;
    }
    return img->b64.empty() ? 1 : 0;
  }
  std::fprintf(stderr, "usage: image_bench make FILE.jpg W H | image_bench read FILE\n");
  return 2;
}
