// Pictures baked onto a mesh from their fitted cameras: where every vertex
// lands in each picture and whether it is seen there (CameraView), the view
// that sees each face best, one texture atlas of all pictures, and vertex
// colours spread from the neighbours where no view sees well (BakeViews).
// Also the colour weld shared with the textured-mesh finishing and the
// paint bake (weldMesh).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "imgx/imgx.h"
#include "mesh/camera.h"
#include "mesh/mask.h"
#include "mesh/mesh.h"

namespace gw::mesh {

//! One extra picture offered by the caller.
struct ViewSource {
  imgx::Image img;
  Mask mask;            //!< the subject in img, same size
  FitOpts opts;         //!< where to search for its camera
  double weight = 0;    //!< trust in the view
  bool soft = false;    //!< a rough mask: near-white cells and a rim go first (softMask)
};

//! A view prepared for baking.
struct ImageView {
  std::vector<float> col;        //!< w × h × 3 picture colours in 0..255, the bled picture
  std::int64_t w = 0;            //!< picture size
  std::int64_t h = 0;
  std::vector<double> px;        //!< per mesh vertex: its picture column
  std::vector<double> py;        //!< per mesh vertex: its picture row
  std::vector<std::uint8_t> vis; //!< per mesh vertex: 1 when seen in this view
  std::vector<Vec3> to;          //!< per mesh vertex: unit direction towards the eye
  double weight = 0;             //!< the view's weight (1 for the reference picture)
};

//! The view of the mesh through the camera: the bled picture (bledReference,
//! the mask's size; cells beyond the picture count as outside the subject),
//! each vertex's picture position and direction to the eye, and its
//! visibility: not hidden by more than 1.5 % of the mesh's size behind the
//! nearest surface of a depth grid at most a quarter of the picture's
//! resolution, and on the subject's mask eroded by max(1, w ÷ 400). Without
//! a mask nothing is visible.
ImageView CameraView(std::span<const Vec3> vertices, std::span<const Face> faces, const imgx::Image& picture,
                     double weight, const Mask& mask, const Camera& camera);

//! A mesh with coincident vertices joined for colouring.
struct WeldedMesh {
  std::vector<std::int32_t> map;             //!< per input vertex: its welded vertex
  std::vector<Vec3> positions;               //!< per welded vertex: the position of its first input vertex
  std::vector<Face> faces;                   //!< the input faces renumbered; collapsed ones kept
  std::vector<Vec3> normals;                 //!< VertexNormals of the welded mesh
  std::vector<std::int32_t> representative;  //!< per welded vertex: the last input vertex joined to it
};

//! Joins vertices whose coordinates ÷ the mesh's size (largest extent, at
//! least 1e-9) × 20000 round (halves away from zero) to the same integers;
//! welded vertices are numbered in order of first occurrence. Unlike Weld,
//! no face is dropped and the tolerance is ten times coarser.
WeldedMesh weldMesh(std::span<const Vec3> vertices, std::span<const Face> faces);

//! A rectangle of the atlas.
struct Tile {
  std::int64_t x = 0, y = 0, w = 0, h = 0;
  friend bool operator==(const Tile&, const Tile&) = default;
};

struct AtlasLayout {
  std::vector<Tile> tiles;  //!< one per view
  std::int64_t width = 0;   //!< without the white strip
  std::int64_t height = 0;
};

//! Tiles for n views of tile size a: view 0 a × a at the origin, views 1 to
//! 4 in a 2 × 2 block of half tiles to its right, later views in rows of four
//! half tiles below.
AtlasLayout layout(std::int64_t n, std::int64_t a);

//! Gives every vertex that has no weight the colour of the nearest weighted
//! vertex (breadth first over the faces' edges, seeds in index order) and
//! weight 0.15; vertices that no weighted vertex reaches keep weight 0 and
//! their colour. `colours` and `weights` have one entry per vertex.
void nearestFill(std::span<const Face> faces, std::span<Vec3> colours, std::span<double> weights);

//! The textured mesh: each face takes its texture from the view that faces
//! it best (all three corners visible, N · mean direction to the eye ×
//! weight above 0.35, the earlier view on ties), the views are levelled
//! against each other, and faces no view takes point into a white strip
//! and carry linear vertex colours spread from their neighbours. The atlas
//! (JPEG, quality 90) has tiles of min(tile, larger side of the first view,
//! 8160) and a 64-pixel white strip on the right. Views whose lists do not match
//! the mesh are never used.
//! The views are worked over `tasks` tasks (0: one per processor); the
//! model does not depend on how many.
Model BakeViews(std::span<const Vec3> vertices, std::span<const Face> faces, std::span<const ImageView> views,
                std::int64_t tile, int tasks = 0);

//! BakeViews with the face views given: one per face, the number of views
//! meaning none (so does any value out of range).
Model bakeAssigned(std::span<const Vec3> vertices, std::span<const Face> faces, std::span<const ImageView> views,
                   std::span<const std::int32_t> assignment, std::int64_t tile, int tasks = 0);

}  // namespace gw::mesh
