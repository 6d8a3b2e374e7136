// Geometry helpers shared by the mesh tools: the bounding box, union-find,
// orientation and normalisation, compaction, and the open-addressing tables
// the kernels key their vertices and triangles with.
#pragma once

#include <cassert>
#include <cstdint>
#include <span>
#include <vector>

#include "mesh/mesh.h"

namespace gw::mesh::internal {

//! Axis-aligned box. For an empty vertex list min is +inf and max -inf.
struct Box {
  Vec3 min;
  Vec3 max;
};

//! The per-axis minimum and maximum of all vertices, used by a face or not.
Box bounds(std::span<const Vec3> vertices);

//! Disjoint sets over vertex indices. The smaller index always stays the
//! representative, so roots do not depend on the order of unions.
class unionFind {
 public:
  explicit unionFind(std::size_t n);
  //! The root of x, halving the path on the way.
  std::int32_t find(std::int32_t x) {
    std::int32_t* parent = parent_.data();
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  void unite(std::int32_t a, std::int32_t b) {
    a = find(a);
    b = find(b);
    if (a == b) return;
    if (a < b) {
      parent_[static_cast<std::size_t>(b)] = a;
    } else {
      parent_[static_cast<std::size_t>(a)] = b;
    }
  }

 private:
  std::vector<std::int32_t> parent_;
};

//! Swaps the second and third index of every face when the signed volume of
//! the mesh is negative (inside out); otherwise leaves the faces alone.
void orientOutward(std::span<const Vec3> vertices, std::span<Face> faces);

//! Moves and scales the vertices in place: centred on the vertical axis,
//! standing on Y = 0, with the larger horizontal extent equal to 1.
void normalize(std::span<Vec3> vertices);

//! Whether every coordinate is finite as the 32-bit float a GLB stores. A
//! mesh far taller than it is wide (a needle) normalises to heights beyond
//! that range, and a file holding them cannot be read back.
bool fitsFloats(std::span<const Vec3> vertices);

//! The mesh made of the faces with their vertices renumbered in order of
//! first use (faces in order, corners in order); unused vertices are dropped.
Mesh compact(std::span<const Vec3> vertices, std::span<const Face> faces);

//! Double to integer conversion that is defined for every input: truncates
//! toward zero, saturates out of range, and gives 0 for NaN. Finite
//! coordinates always land in range, so results equal a plain conversion.
inline std::int64_t toInt64(double v) {
  if (!(v == v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

//! Power-of-two table size with room for `count` keys at load ≤ 1/2.
inline std::size_t tableSize(std::size_t count) {
  std::size_t size = 16;
  while (size < count * 2) size *= 2;
  return size;
}

//! Finalizer of MurmurHash3: spreads every input bit over the word.
inline std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

//! A set of triangles keyed by their sorted indices: open addressing over a
//! power-of-two table with triangular (quadratic) probing, grown by doubling
//! when half full, so a good first guess of the size keeps it small enough
//! to stay in cache.
class TriangleSet {
 public:
  //! Empties the set and sizes it for about `expected` insertions.
  void reset(std::size_t expected);
  //! Inserts the sorted key (a < b < c); false when it was already there.
  bool insert(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    Key* k = find(a, b, c);
    if (k->a != kEmpty) return false;
    *k = {a, b, c};
    ++count_;
    return true;
  }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;  // indices are non-negative int32
  struct Key {
    std::uint32_t a, b, c;
  };
  // The slot holding the key, or the empty slot where it belongs.
  Key* find(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    std::size_t slot =
        static_cast<std::size_t>(mix64((std::uint64_t{a} << 32 | b) ^ (std::uint64_t{c} * 0x9E3779B97F4A7C15ULL))) &
        mask_;
    for (std::size_t probe = 1;; ++probe) {
      Key& k = slots_[slot];
      if (k.a == kEmpty || (k.a == a && k.b == b && k.c == c)) return &k;
      assert(probe <= mask_ && "triangle table is full");
      slot = (slot + probe) & mask_;
    }
  }
  void grow();

  std::vector<Key> slots_;
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

//! Appends to `out` the faces of `in` that CleanFaces keeps. `set` is scratch,
//! first sized for `expected` distinct triangles.
void cleanFacesInto(std::span<const Face> in, std::vector<Face>& out, TriangleSet& set, std::size_t expected);
//! CleanFaces for faces whose indices are all below `vertex_bound`, by
//! grouping faces on their smallest index. Its scratch arrays are kept from
//! one call to the next, so a caller that cleans many lists (a pass per grid
//! size, a call per mesh) allocates them once.
class FaceCleaner {
 public:
  //! The faces CleanFaces keeps, in order, as a new list.
  std::vector<Face> copy(std::span<const Face> faces, std::size_t vertex_bound);
  //! CleanFaces on the list itself: the kept faces move to the front, in
  //! order; returns their number.
  std::size_t inPlace(std::span<Face> faces, std::size_t vertex_bound);
  //! How many faces CleanFaces keeps, when that is at most `limit`; some
  //! number above `limit` otherwise, found without searching every group.
  std::size_t countUpTo(std::span<const Face> faces, std::size_t vertex_bound, std::size_t limit);
  //! After a countUpTo that came within its limit, moves the faces it keeps
  //! to the front of the same list, in order; returns their number.
  std::size_t compactMarked(std::span<Face> faces);

 private:
  //! Sets drop_[i] for every face CleanFaces drops and returns the number
  //! kept, or stops early with a lower bound once that exceeds `limit`.
  std::size_t markRepeats(std::span<const Face> faces, std::size_t vertex_bound, std::size_t limit);

  std::vector<std::uint8_t> drop_;
  std::vector<std::uint32_t> group_end_;
  std::vector<std::uint32_t> order_;
  TriangleSet big_;
};
//! CleanFaces on the list itself: the kept faces move to the front, in
//! order; returns their number.
std::size_t cleanFacesInPlace(std::span<Face> faces, TriangleSet& set, std::size_t expected);

}  // namespace gw::mesh::internal
