// Colour tools shared by the painting code: the push-pull fill that carries
// a picture's subject colours beyond its edge (so that a slightly misplaced
// projection never samples the background), per-vertex colour diffusion
// over a mesh, and the sRGB transfer functions.
//
// Picture float colours are 32-bit floats in the byte scale 0..255, three per
// cell in row order; unit colours are 64-bit floats in 0..1.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "imgx/imgx.h"
#include "mesh/mask.h"
#include "mesh/mesh.h"

namespace gw::mesh {

//! sRGB value in 0..1 to linear light (the standard transfer function).
double toLinear(double v);
//! Linear light to an sRGB value in 0..1.
double toSRGB(double v);
//! max(0, min(1, x)).
double clamp01(double x);

//! Push-pull fill: three floats per cell of the mask's size, the picture's
//! own colours on true cells and averages of nearby true cells elsewhere.
//! The pyramid halves (rounding up) until it is one cell, so one true cell
//! colours the whole picture whatever its proportions; without any true cell
//! everything is 0. Cells outside the picture count as false.
std::vector<float> bleed(const imgx::Image& picture, const Mask& mask);

//! bleed with the mask eroded by a 5 × 5 square first (the rim mixes subject
//! and background colours), unless at most 100 cells would remain.
std::vector<float> bledReference(const imgx::Image& picture, const Mask& mask);

//! Per-vertex colour diffusion for `rounds` rounds: vertices of weight
//! ≥ 0.999 keep their colour, open vertices (some weighted neighbour) take
//! their neighbours' weighted average and gain confidence by a sixth of the
//! neighbours' weight per round. `colors` and `weights` have one entry per
//! vertex and every face index is below that count. Returns the colours.
std::vector<Vec3> diffuse(std::span<const Face> faces, std::span<const Vec3> colors, std::span<const double> weights,
                          int rounds);

}  // namespace gw::mesh
