// Shared geometry: bounding box, union-find, orientation, normalisation,
// compaction, and the triangle clean-up every other tool ends with.
#include <algorithm>
#include <cmath>
#include <limits>

#include "mesh/internal/geom.h"
#include "mesh/mesh.h"

namespace gw::mesh {
namespace internal {

Box bounds(std::span<const Vec3> vertices) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Box box{{kInf, kInf, kInf}, {-kInf, -kInf, -kInf}};
  for (const Vec3& v : vertices) {
    for (int a = 0; a < 3; ++a) {
      if (v[a] < box.min[a]) box.min[a] = v[a];
      if (v[a] > box.max[a]) box.max[a] = v[a];
    }
  }
  return box;
}

unionFind::unionFind(std::size_t n) : parent_(n) {
  for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::int32_t>(i);
}

void orientOutward(std::span<const Vec3> vertices, std::span<Face> faces) {
  // Six times the signed volume: positive when the faces wind
  // counter-clockwise seen from outside.
  double sum = 0;
  for (const Face& f : faces) {
    sum += Dot(vertices[static_cast<std::size_t>(f[0])],
               Cross(vertices[static_cast<std::size_t>(f[1])], vertices[static_cast<std::size_t>(f[2])]));
  }
  if (sum < 0) {
    for (Face& f : faces) std::swap(f[1], f[2]);
  }
}

void normalize(std::span<Vec3> vertices) {
  const Box box = bounds(vertices);
  const double divisor = std::max({box.max[0] - box.min[0], box.max[2] - box.min[2], 0.000001});
  const double cx = (box.min[0] + box.max[0]) / 2;
  const double cz = (box.min[2] + box.max[2]) / 2;
  for (Vec3& v : vertices) {
    v = {(v[0] - cx) / divisor, (v[1] - box.min[1]) / divisor, (v[2] - cz) / divisor};
  }
}

bool fitsFloats(std::span<const Vec3> vertices) {
  constexpr double kMax = std::numeric_limits<float>::max();
  bool fits = true;
  for (const Vec3& v : vertices) fits &= std::fabs(v[0]) <= kMax && std::fabs(v[1]) <= kMax && std::fabs(v[2]) <= kMax;
  return fits;
}

Mesh compact(std::span<const Vec3> vertices, std::span<const Face> faces) {
  Mesh out;
  std::vector<std::int32_t> remap(vertices.size(), -1);
  out.faces.resize(faces.size());
  out.vertices.reserve(std::min(vertices.size(), 3 * faces.size()));
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    for (int k = 0; k < 3; ++k) {
      const auto v = static_cast<std::size_t>(faces[face_idx][k]);
      if (remap[v] < 0) {
        remap[v] = static_cast<std::int32_t>(out.vertices.size());
        out.vertices.push_back(vertices[v]);
      }
      out.faces[face_idx][k] = remap[v];
    }
  }
  return out;
}

void TriangleSet::reset(std::size_t expected) {
  const std::size_t size = tableSize(expected);
  slots_.assign(size, Key{kEmpty, kEmpty, kEmpty});
  mask_ = size - 1;
  count_ = 0;
}

void TriangleSet::grow() {
  std::vector<Key> old(2 * slots_.size(), Key{kEmpty, kEmpty, kEmpty});
  old.swap(slots_);
  mask_ = slots_.size() - 1;
  for (const Key& k : old) {
    if (k.a != kEmpty) *find(k.a, k.b, k.c) = k;
  }
}

namespace {

// Whether CleanFaces keeps the face: not degenerate, and its sorted key is new.
bool keepFace(const Face& f, TriangleSet& set) {
  auto a = static_cast<std::uint32_t>(f[0]);
  auto b = static_cast<std::uint32_t>(f[1]);
  auto c = static_cast<std::uint32_t>(f[2]);
  if (a == b || b == c || a == c) return false;
  // Sorting network for three: the key ignores winding and rotation.
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return set.insert(a, b, c);
}

}  // namespace

void cleanFacesInto(std::span<const Face> in, std::vector<Face>& out, TriangleSet& set, std::size_t expected) {
  set.reset(expected);
  out.reserve(out.size() + in.size());
  for (const Face& f : in) {
    if (keepFace(f, set)) out.push_back(f);
  }
}

std::size_t cleanFacesInPlace(std::span<Face> faces, TriangleSet& set, std::size_t expected) {
  set.reset(expected);
  std::size_t kept = 0;
  // Writes never pass reads, so the list compacts onto itself.
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    if (keepFace(faces[face_idx], set)) faces[kept++] = faces[face_idx];
  }
  return kept;
}

}  // namespace internal

namespace internal {

std::size_t FaceCleaner::markRepeats(std::span<const Face> faces, std::size_t vertex_bound, std::size_t limit) {
  // Repeated triangles share their smallest index. Faces are grouped by it
  // (a counting sort that keeps face order within a group), and each group,
  // usually two or three faces, is searched for repeats directly; a big group
  // (a fan around one vertex) gets a hash set of its own. This touches a few
  // flat arrays in order instead of probing a table of the whole mesh.
  const std::size_t n = faces.size();
  if (drop_.size() < n) drop_.resize(n);
  // Counts start at zero; every other array is written before it is read.
  group_end_.assign(vertex_bound + 1, 0);
  std::uint8_t* const drop = drop_.data();
  std::uint32_t* const group_end = group_end_.data();
  for (std::size_t face_idx = 0; face_idx < n; ++face_idx) {
    const Face& f = faces[face_idx];
    const bool degenerate = f[0] == f[1] || f[1] == f[2] || f[0] == f[2];
    drop[face_idx] = degenerate;
    // A degenerate face is counted in the spare last group, out of the way.
    const std::size_t group = degenerate ? vertex_bound : static_cast<std::size_t>(std::min({f[0], f[1], f[2]}));
    ++group_end[group];
  }
  std::uint32_t total = 0;
  // Every group keeps its first face, so the groups alone bound the count
  // from below; each group searched raises the bound to its exact share.
  std::size_t kept = 0;
  for (std::size_t m = 0; m < vertex_bound; ++m) {
    kept += group_end[m] != 0;
    total += group_end[m];
    group_end[m] = total;
  }
  if (kept > limit) return kept;
  // Filling backwards leaves each group in ascending face order, and
  // group_end[m] at the group's start.
  if (order_.size() < total) order_.resize(total);
  std::uint32_t* const order = order_.data();
  for (std::size_t face_idx = n; face_idx-- > 0;) {
    if (drop[face_idx]) continue;
    const Face& f = faces[face_idx];
    order[--group_end[static_cast<std::size_t>(std::min({f[0], f[1], f[2]}))]] = static_cast<std::uint32_t>(face_idx);
  }
  const auto upper = [&](std::uint32_t face_idx) {
    const Face& f = faces[face_idx];
    const std::int32_t lo = std::min({f[0], f[1], f[2]});
    const std::int32_t hi = std::max({f[0], f[1], f[2]});
    // The three indices differ, so the middle one is what xor leaves.
    return std::pair<std::int32_t, std::int32_t>(f[0] ^ f[1] ^ f[2] ^ lo ^ hi, hi);
  };
  constexpr std::uint32_t kSmallGroup = 16;
  for (std::size_t m = 0; m < vertex_bound; ++m) {
    const std::uint32_t begin = group_end[m], end = m + 1 < vertex_bound ? group_end[m + 1] : total;
    if (end - begin < 2) continue;
    std::uint32_t repeats = 0;
    if (end - begin <= kSmallGroup) {
      for (std::uint32_t i = begin + 1; i < end; ++i) {
        const auto key = upper(order[i]);
        for (std::uint32_t j = begin; j < i; ++j) {
          if (upper(order[j]) == key) {
            drop[order[i]] = 1;
            ++repeats;
            break;
          }
        }
      }
    } else {
      big_.reset(end - begin);
      for (std::uint32_t i = begin; i < end; ++i) {
        const auto [mid, hi] = upper(order[i]);
        if (!big_.insert(static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(mid),
                         static_cast<std::uint32_t>(hi))) {
          drop[order[i]] = 1;
          ++repeats;
        }
      }
    }
    kept += end - begin - 1 - repeats;
    if (kept > limit) return kept;
  }
  return kept;
}

std::vector<Face> FaceCleaner::copy(std::span<const Face> faces, std::size_t vertex_bound) {
  markRepeats(faces, vertex_bound, SIZE_MAX);
  std::vector<Face> out;
  out.reserve(faces.size());
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    if (!drop_[face_idx]) out.push_back(faces[face_idx]);
  }
  return out;
}

std::size_t FaceCleaner::inPlace(std::span<Face> faces, std::size_t vertex_bound) {
  markRepeats(faces, vertex_bound, SIZE_MAX);
  return compactMarked(faces);
}

std::size_t FaceCleaner::countUpTo(std::span<const Face> faces, std::size_t vertex_bound, std::size_t limit) {
  return markRepeats(faces, vertex_bound, limit);
}

std::size_t FaceCleaner::compactMarked(std::span<Face> faces) {
  std::size_t kept = 0;
  // Writes never pass reads, so the list compacts onto itself.
  for (std::size_t face_idx = 0; face_idx < faces.size(); ++face_idx) {
    faces[kept] = faces[face_idx];
    kept += !drop_[face_idx];
  }
  return kept;
}

}  // namespace internal

std::vector<Face> CleanFaces(std::span<const Face> faces) {
  std::int32_t max_index = -1;
  for (const Face& f : faces) max_index = std::max({max_index, f[0], f[1], f[2]});
  return internal::FaceCleaner().copy(faces, static_cast<std::size_t>(max_index + 1));
}

}  // namespace gw::mesh
