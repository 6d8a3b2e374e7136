/*
 * Stands in for the picture and 3D graphs a ComfyUI server would run: a submitted graph is
 * recognised by the node classes at fixed ids and answered with files made on the spot. Producer
 * builds the callback that FakeComfy calls for each graph; it looks up the input pictures among
 * the uploads and hands them to the helpers for masks, turned frames and textured models.
 * DrawFront and SurfaceColour paint a mesh as a subject picture, and Bmp writes the one layout
 * that readBmp takes back. Between graphs a callback keeps a running frame number and, when given
 * one, adds to the shared Seen record.
 */
#include "support/fake_comfy_3d.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>

#include "core/json.h"
#include "core/text.h"
#include "meshgen.h"

namespace gw::testing::comfy3d {

using json::Json;

namespace {

std::string bytesOf(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// Rotates about the vertical y axis, leaving height unchanged. At 90 degrees a point (1, 0, 0)
// goes to (0, 0, -1) and (0, 0, 1) goes to (1, 0, 0).
mesh::Vec3 turned(const mesh::Vec3& p, double yaw_degrees) {
  const double a = yaw_degrees * std::numbers::pi / 180.0;
  return {p[0] * std::cos(a) + p[2] * std::sin(a), p[1], -p[0] * std::sin(a) + p[2] * std::cos(a)};
}

// Writes the lowest byte first, as BMP headers need whatever the host's byte order: 54 becomes the
// bytes 54, 0, 0, 0.
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// Inverse of put32. The caller must make sure that four bytes exist from `at` on; readBmp does so
// with its 54-byte minimum.
std::uint32_t get32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  // Starts at the highest byte and shifts down to the lowest. The cast to an unsigned byte matters
  // where char is signed: a byte of 0x80 or more would otherwise be sign-extended and overwrite
  // the bits above it.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(s[at + static_cast<std::size_t>(i)]);
  return v;
}

// A BMP written by Bmp; anything else is not a picture here.
std::optional<imgx::Image> readBmp(const std::string& s) {
  if (s.size() < 54 || s[0] != 'B' || s[1] != 'M') return std::nullopt;
  const std::uint32_t offset = get32(s, 10);
  const auto w = static_cast<std::int32_t>(get32(s, 18));
  const auto h = static_cast<std::int32_t>(get32(s, 22));
  // Bmp writes positive heights only, so a negative one, which in BMP means rows stored top first,
  // is turned down here. The upper limit also keeps the size computed next to at most 64 MiB of
  // pixels.
  if (w <= 0 || h <= 0 || w > 4096 || h > 4096) return std::nullopt;
  if (offset + static_cast<std::size_t>(w) * h * 4 > s.size()) return std::nullopt;
  imgx::Image img = imgx::Image::New(w, h);
  for (int y = 0; y < h; ++y) {
    // Rows are stored bottom first, so picture row 0 comes from the last stored row: with h = 3, y
    // = 0 reads stored row 2. No row padding is skipped, since rows of four-byte pixels already
    // end on a multiple of four.
    const std::size_t row = offset + static_cast<std::size_t>(h - 1 - y) * w * 4;
    for (int x = 0; x < w; ++x) {
      const std::size_t p = row + static_cast<std::size_t>(x) * 4;
      std::uint8_t* d = img.Row(y) + 4 * x;
      // Stored order is blue, green, red, alpha; the image wants red first.
      d[0] = static_cast<std::uint8_t>(s[p + 2]);
      d[1] = static_cast<std::uint8_t>(s[p + 1]);
      d[2] = static_cast<std::uint8_t>(s[p]);
      d[3] = static_cast<std::uint8_t>(s[p + 3]);
    }
  }
  return img;
}

// The uploaded file a LoadImage input names ("subfolder/name" or "name").
std::optional<imgx::Image> uploadedPicture(const Json& graph, const char* node,
                                           const std::map<std::string, std::string>& uploads) {
  if (!graph.contains(node)) return std::nullopt;
  std::string name = graph[node]["inputs"].value("image", std::string());
  // Uploads are keyed by bare file name, so the subfolder is cut off. Without a slash rfind gives
  // npos, and npos + 1 wraps to 0, which keeps the whole name.
  name = name.substr(name.rfind('/') + 1);
  auto it = uploads.find(name);
  if (it == uploads.end()) return std::nullopt;
  auto img = imgx::Decode(it->second);
  if (!img.has_value()) return std::nullopt;
  return imgx::ToNRGBA(std::move(*img));
}

// Gives an empty string for a missing node or one that is no object, so Producer can compare
// against a class name without first checking that the node exists.
std::string classOf(const Json& graph, const char* node) {
  if (!graph.contains(node) || !graph[node].is_object()) return "";
  return graph[node].value("class_type", std::string());
}

// Builds the outcome of a graph that broke in one node: status "error" and messages of the form
// [["execution_error", {"node_type": ..., "exception_message": ...}]]. No files are attached.
FakeComfy::Produced failed(const std::string& node_type, const std::string& exception) {
  FakeComfy::Produced p;
  p.outcome.status_str = "error";
  p.outcome.messages = json::Dump(Json::array(
      {Json::array({"execution_error", {{"node_type", node_type}, {"exception_message", exception}}})}));
  return p;
}

// What a background-removal model sees: whatever differs from the border.
imgx::Image cutoutMask(const imgx::Image& picture) {
  // The top-left pixel alone stands for the border, so the subject must not cover that corner. The
  // picture must not be empty and must have four bytes per pixel.
  const std::uint8_t* corner = picture.Row(0);
  imgx::Image out = imgx::Image::New(picture.width, picture.height);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const std::uint8_t* p = picture.Row(y) + 4 * x;
      int diff = 0;
      for (int c = 0; c < 3; ++c) diff = std::max(diff, std::abs(int(p[c]) - int(corner[c])));
      // The largest difference among red, green and blue decides, and alpha is ignored. A
      // difference of 40 still counts as background (black); 41 is subject (white).
      const std::uint8_t v = diff > 40 ? 255 : 0;
      std::uint8_t* d = out.Row(y) + 4 * x;
      d[0] = d[1] = d[2] = v;
      d[3] = 255;
    }
  }
  return out;
}

// An SV3D frame: the picture squeezed about its centre column, as the
// subject looks once turned by `degrees`.
imgx::Image orbitFrame(const imgx::Image& picture, double degrees) {
  // The lower bound keeps the subject visible when seen from the side, where the cosine is about 0
  // and the division below would blow up. Since the sign is dropped, 0 and 180 degrees give the
  // same frame.
  const double f = std::max(0.35, std::abs(std::cos(degrees * std::numbers::pi / 180.0)));
  imgx::Image out = imgx::Image::New(picture.width, picture.height);
  std::fill(out.pix.begin(), out.pix.end(), 255);
  const double cx = picture.width / 2.0;
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      // Works backwards from each output column to its source column, so the squeezed picture has
      // no gaps. With a width of 100 at 60 degrees, f is 0.5: column 25 reads column 1, while
      // column 24 falls outside and stays white.
      const int sx = static_cast<int>(std::floor(cx + (x + 0.5 - cx) / f));
      if (sx < 0 || sx >= picture.width) continue;
      std::copy_n(picture.Row(y) + 4 * sx, 4, out.Row(y) + 4 * x);
    }
  }
  return out;
}

}  // namespace

mesh::Mesh Figurine(std::int64_t faces) {
  const mesh::Model model = meshgen::FigurineModel(faces);
  return {model.positions, model.faces};
}

// Colour depends on position alone, so the same surface point has the same colour in every
// drawing. Each channel swings between 40 and 210 along its own axis; where the sine is 0 it is
// 125.
std::array<std::uint8_t, 3> SurfaceColour(const mesh::Vec3& p) {
  const auto band = [](double v) {
    return static_cast<std::uint8_t>(40 + std::lround(170 * (0.5 + 0.5 * std::sin(v))));
  };
  return {band(5 * p[0] + 1), band(4 * p[1] + 2), band(5 * p[2] + 3)};
}

// Draws the mesh without perspective, looking along the z axis with larger z nearer, using a depth
// buffer. The mesh needs some width or height after turning, because the scale divides by the
// larger of the two.
imgx::Image DrawFront(const mesh::Mesh& m, int size, std::array<std::uint8_t, 4> background, double fill,
                      double yaw) {
  imgx::Image img = imgx::Image::New(size, size);
  for (std::size_t i = 0; i < img.pix.size(); i += 4) std::copy(background.begin(), background.end(), &img.pix[i]);
  std::vector<mesh::Vec3> v(m.vertices.size());
  mesh::Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (std::size_t i = 0; i < v.size(); ++i) {
    v[i] = turned(m.vertices[i], yaw);
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], v[i][a]);
      hi[a] = std::max(hi[a], v[i][a]);
    }
  }
  // Measured after turning, so the larger side always takes `fill` of the picture: size 500 and
  // fill 0.8 give 400 pixels. The box is centred, and row() flips y because picture rows count
  // downwards.
  const double extent = std::max(hi[0] - lo[0], hi[1] - lo[1]);
  const double scale = fill * size / extent;
  const double cx = (lo[0] + hi[0]) / 2, cy = (lo[1] + hi[1]) / 2;
  const auto col = [&](const mesh::Vec3& p) { return size / 2.0 + (p[0] - cx) * scale; };
  const auto row = [&](const mesh::Vec3& p) { return size / 2.0 - (p[1] - cy) * scale; };
  std::vector<double> depth(static_cast<std::size_t>(size) * size, -std::numeric_limits<double>::infinity());
  for (const mesh::Face& f : m.faces) {
    const mesh::Vec3 &a = v[f[0]], &b = v[f[1]], &c = v[f[2]];
    const double x[3] = {col(a), col(b), col(c)}, y[3] = {row(a), row(b), row(c)}, z[3] = {a[2], b[2], c[2]};
    const double area = (x[1] - x[0]) * (y[2] - y[0]) - (x[2] - x[0]) * (y[1] - y[0]);
    // Triangles seen edge-on cover no pixels, and their area is the divisor of the weights below.
    if (std::abs(area) < 1e-12) continue;
    const int x0 = std::max(0, static_cast<int>(std::floor(std::min({x[0], x[1], x[2]}))));
    const int x1 = std::min(size - 1, static_cast<int>(std::ceil(std::max({x[0], x[1], x[2]}))));
    const int y0 = std::max(0, static_cast<int>(std::floor(std::min({y[0], y[1], y[2]}))));
    const int y1 = std::min(size - 1, static_cast<int>(std::ceil(std::max({y[0], y[1], y[2]}))));
    for (int py = y0; py <= y1; ++py) {
      for (int px = x0; px <= x1; ++px) {
        const double qx = px + 0.5, qy = py + 0.5;
        // Weights of the three corners at the pixel's centre. Dividing by the signed area makes
        // them positive inside the triangle for either winding, so faces pointing away are drawn
        // too and only depth hides them.
        const double b0 = ((x[1] - qx) * (y[2] - qy) - (x[2] - qx) * (y[1] - qy)) / area;
        const double b1 = ((x[2] - qx) * (y[0] - qy) - (x[0] - qx) * (y[2] - qy)) / area;
        const double b2 = 1 - b0 - b1;
        if (b0 < 0 || b1 < 0 || b2 < 0) continue;
        const double d = b0 * z[0] + b1 * z[1] + b2 * z[2];
        double& slot = depth[static_cast<std::size_t>(py) * size + px];
        // Keeps the nearest surface; at equal depth the face drawn first stays.
        if (d <= slot) continue;
        slot = d;
        mesh::Vec3 p{};
        for (int k = 0; k < 3; ++k) {
          // Uses the mesh's own vertices, not the turned ones, so the colours turn with the
          // subject instead of staying fixed to the view.
          p[k] = b0 * m.vertices[f[0]][k] + b1 * m.vertices[f[1]][k] + b2 * m.vertices[f[2]][k];
        }
        const auto rgb = SurfaceColour(p);
        std::uint8_t* dst = img.Row(py) + 4 * px;
        std::copy(rgb.begin(), rgb.end(), dst);
        dst[3] = 255;
      }
    }
  }
  return img;
}

// Writes an uncompressed BMP with 32 bits per pixel: a 14-byte file header, a 40-byte info header,
// then the pixels. A 2x2 picture has 16 bytes of pixels and makes a file of 70.
std::string Bmp(const imgx::Image& picture) {
  const imgx::Image img = imgx::ToNRGBA(picture);
  const std::uint32_t data = static_cast<std::uint32_t>(img.width) * img.height * 4;
  std::string out = "BM";
  put32(out, 54 + data);
  put32(out, 0);
  put32(out, 54);
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(img.width));
  put32(out, static_cast<std::uint32_t>(img.height));
  put16(out, 1);
  put16(out, 32);
  put32(out, 0);
  put32(out, data);
  put32(out, 2835);
  put32(out, 2835);
  put32(out, 0);
  put32(out, 0);
  // A positive height in the header promises the bottom row first, and readBmp relies on that
  // order.
  for (int y = img.height - 1; y >= 0; --y) {
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* p = img.Row(y) + 4 * x;
      out.push_back(static_cast<char>(p[2]));
      out.push_back(static_cast<char>(p[1]));
      out.push_back(static_cast<char>(p[0]));
      out.push_back(static_cast<char>(p[3]));
    }
  }
  return out;
}

std::string RawShapeGlb(std::int64_t faces) {
  // Turned a quarter about the vertical axis: shape models do not face the
  // picture's camera.
  const mesh::Mat3 quarter = {{{0, 0, 1}, {0, 1, 0}, {-1, 0, 0}}};
  // Requests below 4000 faces are raised to 4000; the default of 6000 used by Producer passes
  // unchanged.
  return bytesOf(mesh::WriteGLB(meshgen::RawShapeModel(std::max<std::int64_t>(faces, 4000), quarter)));
}

// Projects the picture straight onto the mesh from the front: x and y choose the texture point and
// z is ignored, so the back carries the same picture as the front. The mesh needs both width and
// height, as each is a divisor.
std::string TexturedGlb(const mesh::Mesh& m, const imgx::Image& picture, std::array<int, 4> box) {
  mesh::Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (const auto& p : m.vertices) {
    for (int a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  mesh::Model model;
  model.positions = m.vertices;
  model.faces = m.faces;
  model.normals = mesh::VertexNormals(m.vertices, m.faces);
  model.colors.assign(m.vertices.size(), mesh::Vec3{1, 1, 1});
  // The box holds its last column and row, hence the + 1: columns 10 to 109 are 100 wide, so the
  // leftmost vertex lands at 10, the middle at 60 and the rightmost at 110.
  const double bw = box[2] - box[0] + 1, bh = box[3] - box[1] + 1;
  for (const auto& p : m.vertices) {
    const double px = box[0] + (p[0] - lo[0]) / (hi[0] - lo[0]) * bw;
    // Measured down from the highest vertex, because picture rows grow downwards while y grows
    // upwards.
    const double py = box[1] + (hi[1] - p[1]) / (hi[1] - lo[1]) * bh;
    model.uv.push_back({static_cast<float>(px / picture.width), static_cast<float>(py / picture.height)});
  }
  const std::string jpeg = imgx::EncodeJPEG(picture, 90);
  model.texture.assign(jpeg.begin(), jpeg.end());
  return bytesOf(mesh::WriteGLB(model));
}

// The callback holds `fake` by reference, so the fake must outlive it. `seen` may be null, in
// which case nothing is recorded.
FakeComfy::Producer Producer(FakeComfy& fake, Options options, std::shared_ptr<Seen> seen) {
  // Held through a shared pointer because std::function needs a copyable callable and an atomic
  // cannot be copied; copies of the callback thus go on with one count.
  auto frame_files = std::make_shared<std::atomic<int>>(0);
  return [&fake, options = std::move(options), seen, frame_files](
             const Json& graph, const std::map<std::string, std::string>& uploads) -> std::optional<FakeComfy::Produced> {
    // Called as soon as a graph is recognised, before its inputs are checked, so graphs that end
    // in an error are recorded as well.
    const auto saw = [&](const std::string& kind) {
      if (!seen) return;
      std::lock_guard lock(seen->mu);
      seen->kinds.push_back(kind);
    };
    FakeComfy::Produced out;
    // Conversion of a picture the worker could not read.
    if (classOf(graph, "2") == "SaveImage" && graph["2"]["inputs"].value("filename_prefix", "") == "gavrik/source") {
      saw("convert");
      std::string name = graph["1"]["inputs"].value("image", std::string());
      name = name.substr(name.rfind('/') + 1);
      auto it = uploads.find(name);
      std::optional<imgx::Image> picture;
      if (it != uploads.end()) {
        // The normal decoder goes first and readBmp is the fallback. A missing upload and an
        // unreadable one end in the same error below.
        if (auto png = imgx::Decode(it->second); png.has_value()) {
          picture = std::move(*png);
        } else {
          picture = readBmp(it->second);
        }
      }
      if (!picture.has_value()) return failed("LoadImage", "cannot identify image file");
      out.files["2"] = imgx::EncodePNG(*picture);
      return out;
    }
    if (classOf(graph, "2") == "LoadBackgroundRemovalModel") {
      saw("cutout");
      auto picture = uploadedPicture(graph, "1", uploads);
      if (!picture.has_value()) return failed("LoadImage", "no such file");
      out.files["5"] = imgx::EncodePNG(cutoutMask(*picture));
      return out;
    }
    if (classOf(graph, "10") == "SaveGLB" && classOf(graph, "7") == "KSampler") {
      saw("hunyuan");
      const std::int64_t seed = graph["7"]["inputs"].value("seed", std::int64_t{0});
      // A test's own shape function gets the graph's seed and can answer differently per seed; a
      // graph without a seed counts as 0.
      out.files["10"] = options.shape ? options.shape(seed) : RawShapeGlb(6000);
      return out;
    }
    if (classOf(graph, "3") == "SV3D_Conditioning") {
      saw("sv3d");
      auto picture = uploadedPicture(graph, "2", uploads);
      if (!picture.has_value()) return failed("LoadImage", "no such file");
      Json listed = Json::array();
      // Frames are 18 degrees apart, so 20 of them make a full turn, the last at 342. The file
      // number runs on across graphs: after 20 frames the next graph starts at 21 and does not
      // replace files still to be fetched.
      for (int k = 0; k < options.sv3d_frames; ++k) {
        const std::string name = text::Sprintf("sv3d_%05d_.png", ++*frame_files);
        // Produced.files holds one file per node, too few for a whole orbit, so the frames go
        // straight into the fake and are listed in the outputs by hand. Calling the fake from here
        // works because producers run outside its lock.
        fake.AddFile(name, "gavrik", "output", imgx::EncodePNG(orbitFrame(*picture, 18.0 * k)));
        listed.push_back({{"filename", name}, {"subfolder", "gavrik"}, {"type", "output"}});
      }
      out.outcome.outputs = json::Dump(Json{{"7", {{"images", listed}}}});
      return out;
    }
    if (classOf(graph, "56") == "SaveGLB") {
      const std::string prefix = graph["56"]["inputs"].value("filename_prefix", std::string());
      // The kind is whatever follows the last underscore of the prefix, as "fast" in "a_b_fast";
      // without an underscore it is the whole prefix.
      saw(prefix.substr(prefix.rfind('_') + 1));
      // Reports success with no file, for tests of a graph that finishes but leaves nothing to
      // fetch.
      if (options.engine_without_file) return out;
      auto picture = uploadedPicture(graph, "1", uploads);
      auto mask = uploadedPicture(graph, "2", uploads);
      if (!picture.has_value() || !mask.has_value()) return failed("LoadImage", "no such file");
      // Starts inside out, so the first mask pixel sets all four sides: a lone one at (5, 7) gives
      // {5, 7, 5, 7}. If none reaches 128, the right side stays -1, which marks an empty mask. The
      // box is in mask pixels but is used on the picture, so both must have the same size.
      std::array<int, 4> box{mask->width, mask->height, -1, -1};
      for (int y = 0; y < mask->height; ++y) {
        for (int x = 0; x < mask->width; ++x) {
          if (mask->Row(y)[4 * x] < 128) continue;
          box = {std::min(box[0], x), std::min(box[1], y), std::max(box[2], x), std::max(box[3], y)};
        }
      }
      if (box[2] < 0) return failed("ImageCropToMask", "empty mask");
      out.files["56"] = TexturedGlb(Figurine(options.engine_faces), *picture, box);
      return out;
    }
    // An unrecognised graph is not recorded and falls back to the outcomes scripted on the fake.
    return std::nullopt;
  };
}

}  // namespace gw::testing::comfy3d
