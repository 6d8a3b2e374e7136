// What the ComfyUI fake makes of the object-3D graphs, with outputs like the
// real models': the background-removal mask of the uploaded picture at its
// size, a picture converted from a format the worker cannot decode, raw
// Hunyuan3D shapes (a figurine with the debris such models leave), SV3D
// orbit frames of 576 × 576, and a textured GLB from either engine whose
// texture is the uploaded picture projected from the front.
//
// Also the test pictures themselves: a figurine drawn from the front on the
// background a test asks for. Built into its own library (gw_fake_comfy_3d):
// it needs the mesh and picture modules, which the support library does not
// link.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "imgx/imgx.h"
#include "mesh/mesh.h"
#include "support/fake_comfy.h"

namespace gw::testing::comfy3d {

//! The figurine the fake's shapes are made of, standing on Y = 0, facing +Z.
mesh::Mesh Figurine(std::int64_t faces);

//! The colour of a surface point: smooth bands along each axis, never near
//! white or black, so a white background tells the silhouette.
std::array<std::uint8_t, 3> SurfaceColour(const mesh::Vec3& p);

//! The mesh seen from the front (+Z, orthographic), its larger extent filling
//! `fill` of a size × size picture, centred, coloured by SurfaceColour over
//! `background` (RGBA). `yaw` turns the mesh about the vertical axis first.
imgx::Image DrawFront(const mesh::Mesh& m, int size, std::array<std::uint8_t, 4> background, double fill = 0.7,
                      double yaw = 0);

//! A 32-bit BMP file of the picture: a format ComfyUI reads and the worker
//! does not.
std::string Bmp(const imgx::Image& picture);

//! The raw GLB a shape model would give for the figurine (meshgen's raw
//! shape, at least 4,000 faces): on a thin ground slab with a skirt, with
//! floating fragments and repeated and degenerate faces, uncoloured, turned a
//! quarter about the vertical axis.
std::string RawShapeGlb(std::int64_t faces);

//! A textured GLB of the figurine whose texture is `picture` mapped from the
//! front so that the figurine's front view lands on the picture's subject
//! box `box` (min x, min y, max x, max y in pixels).
std::string TexturedGlb(const mesh::Mesh& m, const imgx::Image& picture, std::array<int, 4> box);

struct Options {
  //! The Hunyuan3D GLB of a candidate's seed.
  std::function<std::string(std::int64_t seed)> shape;
  //! Frames the SV3D graph gives.
  int sv3d_frames = 21;
  //! The engine graph ends without a file.
  bool engine_without_file = false;
  //! Faces of the figurine the engines return.
  std::int64_t engine_faces = 6000;
};

//! What the fake saw of the object-3D graphs.
struct Seen {
  std::mutex mu;
  std::vector<std::string> kinds;  //!< "convert", "cutout", "hunyuan", "sv3d", "trellis2", "pixal3d", in order
};

//! The producer for the object-3D graphs; other graphs are left to the
//! scripted outcomes. `fake` receives the SV3D frames as files.
FakeComfy::Producer Producer(FakeComfy& fake, Options options, std::shared_ptr<Seen> seen = nullptr);

}  // namespace gw::testing::comfy3d
