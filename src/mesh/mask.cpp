// Object masks. The border fills use an explicit stack (floodBorders in
// mask.h); morphology is separable, each pass a sliding count over a window,
// so both cost the same whatever the window size.
#include "mesh/mask.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdlib>

#include "mesh/internal/pixel.h"

namespace gw::mesh {
namespace {

using internal::nrgba;

// The last test compares the cell count with w × h, because the fields of a Mask can be set
// independently. A caller that gets true may index b by pixel position without further bounds
// checks.
bool sameSize(const imgx::Image& image, const Mask& mask) {
  return !mask.Empty() && image.width == mask.w && image.height == mask.h &&
         static_cast<std::int64_t>(mask.b.size()) == mask.w * mask.h;
}

// lo = min(r, g, b), spread = max − min of one pixel.
struct Tone {
  int lo;
  int spread;
};
inline Tone toneOf(const std::uint8_t* p) {
  const int lo = std::min({p[0], p[1], p[2]});
  const int hi = std::max({p[0], p[1], p[2]});
  return {lo, hi - lo};
}

// One byte per cell: test(pixel) over the whole picture, in cell order.
template <class Test>
std::vector<std::uint8_t> perCell(const imgx::Image& img, Test test) {
  // The index i runs on across rows, so a result lines up with Mask::b (y × w + x) and with the
  // cell indices that floodBorders passes to its predicate.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height));
  std::size_t i = 0;
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* row = img.Row(y);
    for (int x = 0; x < img.width; ++x, ++i) out[i] = test(row + 4 * x) ? 1 : 0;
  }
  return out;
}

// `background` must hold w × h bytes in row order. Nonzero bytes become 0 and zero bytes become 1,
// so the result holds nothing but 0 and 1.
Mask inverted(std::int64_t w, std::int64_t h, const std::vector<std::uint8_t>& background) {
  Mask m;
  m.w = w;
  m.h = h;
  m.b.resize(background.size());
  for (std::size_t i = 0; i < background.size(); ++i) m.b[i] = background[i] ? 0 : 1;
  return m;
}

// Dilation first, then erosion, both with r = 1: a hole one cell wide is filled by the first pass
// and the second brings the outer outline back. The opposite order would delete thin parts of the
// subject instead.
Mask closed(const Mask& m) { return filter(filter(m, 3, true), 3, false); }

}  // namespace

Mask NewMask(std::int64_t w, std::int64_t h) {
  Mask m;
  // A side that is zero or negative gives the 0 × 0 mask, so the product below is never taken from
  // negative sides.
  if (w <= 0 || h <= 0) return m;
  m.w = w;
  m.h = h;
  m.b.assign(static_cast<std::size_t>(w * h), 0);
  return m;
}

std::int64_t count(const Mask& mask) {
  std::int64_t n = 0;
  // Adds one per nonzero byte instead of summing the bytes, so a cell stored as 255 still counts
  // once.
  for (std::uint8_t v : mask.b) n += v != 0;
  return n;
}

double Share(const Mask& mask) {
  // An empty mask divides 0 by 1 and gives 0, not 0 ÷ 0.
  const std::int64_t cells = std::max<std::int64_t>(1, static_cast<std::int64_t>(mask.b.size()));
  return static_cast<double>(count(mask)) / static_cast<double>(cells);
}

MaskBox BBox(const Mask& mask) {
  // The minima start past the far edge and the maxima before the near one, so the first true cell
  // replaces all four. With no true cell max_x stays −1, which PrepareReference uses as its test
  // for an empty mask.
  MaskBox box{mask.w, mask.h, -1, -1};
  for (std::int64_t y = 0; y < mask.h; ++y) {
    const std::uint8_t* row = mask.b.data() + y * mask.w;
    for (std::int64_t x = 0; x < mask.w; ++x) {
      if (!row[x]) continue;
      box.min_x = std::min(box.min_x, x);
      box.min_y = std::min(box.min_y, y);
      box.max_x = std::max(box.max_x, x);
      box.max_y = std::max(box.max_y, y);
    }
  }
  return box;
}

Mask filter(const Mask& mask, std::int64_t size, bool value) {
  const std::int64_t w = mask.w, h = mask.h;
  if (mask.Empty()) return mask;
  // A window wider than the mask sees the whole row or column either way.
  const std::int64_t r = std::clamp<std::int64_t>(size / 2, 0, std::max(w, h));
  // Both operations search the window for `value`: dilation looks for a true cell and writes 1 on
  // finding one, erosion looks for a false cell and writes 0. A window without a match gets the
  // opposite.
  const std::uint8_t hit = value ? 1 : 0;
  const std::uint8_t miss = value ? 0 : 1;
  // Whether a window holds a cell equal to `value` is whether some column
  // of it does: per-column counts over the window of rows, slid down one
  // row at a time (so the pass walks rows in memory order), and per output
  // row a prefix count of the columns that hold one, which answers each
  // clipped window in constant time. No picture-sized scratch.
  Mask out = NewMask(w, h);
  std::vector<std::int64_t> column(static_cast<std::size_t>(w), 0);
  std::vector<std::int64_t> prefix(static_cast<std::size_t>(w + 1));
  const auto add = [&](std::int64_t y, std::int64_t sign) {
    const std::uint8_t* row = mask.b.data() + y * w;
    // The byte is reduced to true or false before the comparison, so any nonzero byte counts as
    // true. A row must be taken out with the same test that put it in, or the counts would drift.
    for (std::int64_t x = 0; x < w; ++x) column[x] += sign * ((row[x] != 0) == value);
  };
  // Fills the counts for output row 0, whose window is rows 0 to r, cut at the last row.
  for (std::int64_t y = 0; y <= std::min(h - 1, r); ++y) add(y, 1);
  for (std::int64_t y = 0; y < h; ++y) {
    prefix[0] = 0;
    for (std::int64_t x = 0; x < w; ++x) prefix[x + 1] = prefix[x] + (column[x] > 0);
    std::uint8_t* row = out.b.data() + y * w;
    for (std::int64_t x = 0; x < w; ++x) {
      const std::int64_t lo = std::max<std::int64_t>(0, x - r);
      const std::int64_t hi = std::min(w - 1, x + r);
      // prefix[hi + 1] − prefix[lo] is the number of matching columns from lo to hi inclusive.
      // With w = 5 and r = 1, cell x = 0 has lo = 0 and hi = 1, so it reads prefix[2] − prefix[0].
      row[x] = prefix[hi + 1] - prefix[lo] > 0 ? hit : miss;
    }
    // Moves the window from row y to row y + 1: row y + r + 1 enters and row y − r leaves. This
    // must follow the output of row y, and the two bounds tests do the clipping at the top and
    // bottom.
    if (y + r + 1 < h) add(y + r + 1, 1);
    if (y - r >= 0) add(y - r, -1);
  }
  return out;
}

Mask resizeNearest(const Mask& mask, std::int64_t w, std::int64_t h) {
  Mask out = NewMask(w, h);
  if (out.Empty() || mask.Empty()) return out;
  std::vector<std::int64_t> columns(static_cast<std::size_t>(w));
  // The source columns are worked out once, so the inner loop below has no division. Going from 4
  // to 8 columns, target x = 5 reads 4 × 5 ÷ 8 = 2 in whole numbers.
  for (std::int64_t x = 0; x < w; ++x) columns[x] = std::min(mask.w - 1, mask.w * x / w);
  for (std::int64_t y = 0; y < h; ++y) {
    const std::uint8_t* src = mask.b.data() + std::min(mask.h - 1, mask.h * y / h) * mask.w;
    std::uint8_t* dst = out.b.data() + y * w;
    for (std::int64_t x = 0; x < w; ++x) dst[x] = src[columns[x]];
  }
  return out;
}

imgx::Image Gray(const Mask& mask) {
  // Picture sides are int while mask sides are 64-bit, so a mask too wide or too high for the cast
  // gives an empty picture.
  if (mask.Empty() || mask.w > INT32_MAX || mask.h > INT32_MAX) return {};
  imgx::Image img = imgx::Image::New(static_cast<int>(mask.w), static_cast<int>(mask.h));
  if (img.Empty()) return img;
  for (int y = 0; y < img.height; ++y) {
    const std::uint8_t* src = mask.b.data() + static_cast<std::int64_t>(y) * mask.w;
    std::uint8_t* dst = img.Row(y);
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t v = src[x] ? 255 : 0;
      dst[4 * x] = v;
      dst[4 * x + 1] = v;
      dst[4 * x + 2] = v;
      dst[4 * x + 3] = 255;
    }
  }
  return img;
}

Mask keepMain(const Mask& mask, double share) {
  const std::int64_t w = mask.w, h = mask.h;
  if (mask.Empty()) return mask;
  // Regions labelled 1, 2, ... in order of discovery; sizes[label] counts cells.
  std::vector<std::uint32_t> label(mask.b.size(), 0);
  // Entry 0 belongs to label 0, the false cells, and stays 0. It lets a label index sizes directly
  // and gives max_element an entry even when no region exists.
  std::vector<std::int64_t> sizes(1, 0);
  std::vector<std::int64_t> stack;
  for (std::int64_t start = 0; start < w * h; ++start) {
    if (!mask.b[start] || label[start] != 0) continue;
    const auto id = static_cast<std::uint32_t>(sizes.size());
    std::int64_t size = 0;
    // A cell is labelled when it is pushed, not when it is popped, so it goes on the stack once
    // even if several neighbours reach it.
    label[start] = id;
    stack.push_back(start);
    while (!stack.empty()) {
      const std::int64_t i = stack.back();
      stack.pop_back();
      ++size;
      const std::int64_t x = i % w;
      const auto visit = [&](std::int64_t j) {
        if (mask.b[j] && label[j] == 0) {
          label[j] = id;
          stack.push_back(j);
        }
      };
      // The tests on x stop the fill from running off the end of one row into the start of the
      // next, since i + 1 and i − 1 are neighbours in memory but not always in the picture.
      if (x + 1 < w) visit(i + 1);
      if (x > 0) visit(i - 1);
      if (i + w < w * h) visit(i + w);
      if (i >= w) visit(i - w);
    }
    sizes.push_back(size);
  }
  const std::int64_t largest = *std::max_element(sizes.begin(), sizes.end());
  // With a largest region of 1000 cells and a share of 0.25 the floor is 250: a region of 250
  // cells stays and one of 249 goes.
  const double floor = static_cast<double>(largest) * share;
  Mask out = NewMask(w, h);
  for (std::size_t i = 0; i < label.size(); ++i) {
    // The label test is needed when the floor is 0 (no region, or a share of 0): sizes[0] would
    // then pass the comparison and turn the false cells true.
    out.b[i] = label[i] != 0 && static_cast<double>(sizes[label[i]]) >= floor ? 1 : 0;
  }
  return out;
}

std::pair<Mask, bool> AlphaMask(const imgx::Image& image_in) {
  imgx::Image scratch;
  const imgx::Image& image = nrgba(image_in, scratch);
  if (image.Empty()) return {Mask{}, false};
  Mask m = NewMask(image.width, image.height);
  std::int64_t translucent = 0;
  std::size_t i = 0;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.Row(y);
    for (int x = 0; x < image.width; ++x, ++i) {
      const std::uint8_t a = row[4 * x + 3];
      // Alpha 128 is in and 127 is out. The mask is built whatever the translucency count says,
      // and it is returned even when the flag is false, so the caller has to look at the flag.
      m.b[i] = a > 127 ? 1 : 0;
      translucent += a < 250;
    }
  }
  const bool meaningful = static_cast<double>(translucent) > 0.02 * image.width * image.height;
  return {std::move(m), meaningful};
}

Mask ObjectMask(const imgx::Image& image_in, int tolerance) {
  constexpr int kGrowthRounds = 400;
  imgx::Image scratch;
  const imgx::Image& image = nrgba(image_in, scratch);
  if (image.Empty()) return {};
  const std::int64_t w = image.width, h = image.height;

  // Background: near-white cells reached from the border.
  const std::vector<std::uint8_t> white = perCell(image, [tolerance](const std::uint8_t* p) {
    const Tone t = toneOf(p);
    // With a tolerance of 15 the darkest channel must be at least 240. The spread limit keeps
    // light but tinted cells out.
    return t.lo >= 255 - tolerance && t.spread <= 18;
  });
  // White cells that the fill cannot reach, such as a white patch enclosed by the subject, are not
  // background at this point.
  std::vector<std::uint8_t> background = floodBorders(w, h, [&](std::int64_t i) { return white[i] != 0; });

  // Growth into light, unsaturated cells, one ring per round. A cell joins in
  // round k exactly when its shortest path of such cells to the first
  // background has k steps, so after the first round (a scan of the whole
  // picture) only the neighbours of the cells added last can join.
  const std::vector<std::uint8_t> pale = perCell(image, [](const std::uint8_t* p) {
    const Tone t = toneOf(p);
    return t.lo >= 175 && t.spread <= 16;
  });
  std::vector<std::int64_t> added, next;
  // Marks cells already put in a ring, so that a cell with two background neighbours is not pushed
  // twice.
  std::vector<std::uint8_t> queued(background.size(), 0);
  const auto candidate = [&](std::int64_t j) {
    if (!background[j] && pale[j] && !queued[j]) {
      queued[j] = 1;
      next.push_back(j);
    }
  };
  // The first ring is collected without changing `background`, so it depends on the border fill
  // alone and not on the scan order.
  for (std::int64_t y = 0; y < h; ++y) {
    for (std::int64_t x = 0; x < w; ++x) {
      const std::int64_t i = y * w + x;
      if (background[i] || !pale[i]) continue;
      const bool touches = (x + 1 < w && background[i + 1]) || (x > 0 && background[i - 1]) ||
                           (y + 1 < h && background[i + w]) || (y > 0 && background[i - w]);
      if (touches) candidate(i);
    }
  }
  for (int round = 0; round < kGrowthRounds && !next.empty(); ++round) {
    // `next` becomes the ring of this round and the old buffer is cleared for the following one,
    // which reuses the memory of both.
    added.swap(next);
    next.clear();
    for (std::int64_t i : added) background[i] = 1;
    // The last ring is added but its neighbours are not looked up, so a cell 400 steps from the
    // first background joins and one 401 steps away stays with the subject.
    if (round + 1 == kGrowthRounds) break;
    for (std::int64_t i : added) {
      const std::int64_t x = i % w;
      if (x + 1 < w) candidate(i + 1);
      if (x > 0) candidate(i - 1);
      if (i + w < w * h) candidate(i + w);
      if (i >= w) candidate(i - w);
    }
  }
  return closed(inverted(w, h, background));
}

std::pair<Mask, bool> UniformBgMask(const imgx::Image& image_in, int tolerance) {
  constexpr int kWork = 512;
  imgx::Image scratch;
  const imgx::Image& image = nrgba(image_in, scratch);
  if (image.Empty()) return {Mask{}, false};
  int ww = image.width, wh = image.height;
  if (ww > kWork || wh > kWork) {
    if (ww < wh) {
      // The longer side becomes 512 and the other follows in proportion: 2048 × 1024 gives 512 ×
      // 256. The product is taken in 64 bits, and the minimum of 1 keeps a very thin picture from
      // losing a side: 4000 × 2 would give 0.
      ww = std::max<int>(1, static_cast<int>(std::int64_t{image.width} * kWork / image.height));
      wh = kWork;
    } else {
      wh = std::max<int>(1, static_cast<int>(std::int64_t{image.height} * kWork / image.width));
      ww = kWork;
    }
  }
  const imgx::Image work = imgx::Resize(image, ww, wh);
  if (work.Empty()) return {Mask{}, false};

  // Border samples: top and bottom rows, then left and right columns.
  std::vector<const std::uint8_t*> samples;
  // Corner cells are sampled twice, once by a row and once by a column, which makes exactly 2 ×
  // (ww + wh) samples. The samples are pointers into `work`, so its pixels must stay in place
  // while they are used.
  samples.reserve(2 * static_cast<std::size_t>(ww + wh));
  for (int x = 0; x < ww; ++x) {
    samples.push_back(work.Row(0) + 4 * x);
    samples.push_back(work.Row(wh - 1) + 4 * x);
  }
  for (int y = 0; y < wh; ++y) {
    samples.push_back(work.Row(y));
    samples.push_back(work.Row(y) + 4 * (ww - 1));
  }
  int bg[3];
  std::vector<std::uint8_t> channel(samples.size());
  for (int c = 0; c < 3; ++c) {
    for (std::size_t s = 0; s < samples.size(); ++s) channel[s] = samples[s][c];
    // Takes the median of one channel at a time, so bg may be a colour that no single pixel has.
    // nth_element reorders the bytes, which is why `channel` is refilled for each c.
    std::nth_element(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(channel.size() / 2), channel.end());
    bg[c] = channel[channel.size() / 2];
  }
  const auto matches = [&](const std::uint8_t* p) {
    return std::abs(p[0] - bg[0]) <= tolerance && std::abs(p[1] - bg[1]) <= tolerance &&
           std::abs(p[2] - bg[2]) <= tolerance;
  };
  std::size_t matching = 0;
  for (const std::uint8_t* p : samples) matching += matches(p);
  // At 512 × 512 there are 2048 samples, so at least 1434 must match (0.7 × 2048 = 1433.6).
  if (0.7 * static_cast<double>(samples.size()) > static_cast<double>(matching)) return {Mask{}, false};

  const std::vector<std::uint8_t> near = perCell(work, matches);
  const std::vector<std::uint8_t> background = floodBorders(ww, wh, [&](std::int64_t i) { return near[i] != 0; });
  // Closing comes before the region selection so that parts split by a narrow gap join and are
  // measured as one region. If the fill reaches the whole picture the subject is all false, yet
  // the flag returned below is still true.
  const Mask subject = keepMain(closed(inverted(ww, wh, background)), 0.03);
  return {resizeNearest(subject, image.width, image.height), true};
}

Mask softMask(const imgx::Image& image_in, const Mask& mask) {
  imgx::Image scratch;
  const imgx::Image& image = nrgba(image_in, scratch);
  if (!sameSize(image, mask)) return {};
  Mask kept = NewMask(mask.w, mask.h);
  std::size_t i = 0;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.Row(y);
    for (int x = 0; x < image.width; ++x, ++i) {
      const Tone t = toneOf(row + 4 * x);
      // A cell leaves the mask only when it is both light and unsaturated; a light but coloured
      // cell, with a spread above 20, stays.
      kept.b[i] = mask.b[i] && (t.lo < 225 || t.spread > 20) ? 1 : 0;
    }
  }
  // A longer side of 1024 gives r = 10 and a window of 21; sides below 300 fall back to r = 2 and
  // a window of 5. filter halves the odd size and gets the same r back.
  const std::int64_t r = std::max<std::int64_t>(2, std::max(mask.w, mask.h) / 100);
  return filter(kept, 2 * r + 1, false);
}

Mask withoutShadow(const imgx::Image& image_in, const Mask& mask) {
  imgx::Image scratch;
  const imgx::Image& image = nrgba(image_in, scratch);
  if (!sameSize(image, mask)) return {};
  const std::vector<std::uint8_t> grey = perCell(image, [](const std::uint8_t* p) {
    const Tone t = toneOf(p);
    return t.lo >= 90 && t.spread <= 14;
  });
  const std::vector<std::uint8_t> reached =
      floodBorders(mask.w, mask.h, [&](std::int64_t i) { return !mask.b[i] || grey[i]; });
  Mask out = NewMask(mask.w, mask.h);
  for (std::size_t i = 0; i < out.b.size(); ++i) out.b[i] = mask.b[i] && !reached[i] ? 1 : 0;
  return out;
}

Result<Reference> PrepareReference(const imgx::Image& image_in, const Mask& mask, std::int64_t canvas) {
  const Error none("aucun objet trouvé dans l'image");
  imgx::Image scratch;
  const imgx::Image& image = nrgba(image_in, scratch);
  assert(sameSize(image, mask) && "the picture and its mask must have the same size");
  // Repeats the assert's test because asserts vanish when NDEBUG is defined; a mismatch then gives
  // the error. The canvas limit also comes before the casts to int further down.
  if (!sameSize(image, mask) || canvas <= 0 || canvas > imgx::kMaxSide) return none;

  const MaskBox box = BBox(mask);
  if (box.max_x < 0) return none;
  const std::int64_t bw = box.max_x - box.min_x + 1;
  const std::int64_t bh = box.max_y - box.min_y + 1;
  // Compares the area of the box, not the number of true cells: in a 1000 × 1000 picture the box
  // must cover at least 2000 cells.
  if (static_cast<double>(bw * bh) < 0.002 * static_cast<double>(mask.w) * static_cast<double>(mask.h)) return none;

  // For a canvas of 1000 and a box of 200 × 100, u is 700 ÷ 200 = 3.5 and the target is 700 × 350.
  // Adding 0.5 before trunc rounds to the nearest cell, and the minimum of 1 keeps a thin box
  // visible.
  const double u = 0.7 * static_cast<double>(canvas) / static_cast<double>(std::max(bw, bh));
  const int tw = static_cast<int>(std::max<double>(1, std::trunc(static_cast<double>(bw) * u + 0.5)));
  const int th = static_cast<int>(std::max<double>(1, std::trunc(static_cast<double>(bh) * u + 0.5)));

  // The box cut out of the picture and of the mask's grey picture.
  imgx::Image crop = imgx::Image::New(static_cast<int>(bw), static_cast<int>(bh));
  imgx::Image cover = imgx::Image::New(static_cast<int>(bw), static_cast<int>(bh));
  for (std::int64_t y = 0; y < bh; ++y) {
    const std::uint8_t* src = image.Row(static_cast<int>(box.min_y + y)) + 4 * box.min_x;
    // The alpha bytes are copied along with the colours, but the outputs below take their coverage
    // from `cover` alone.
    std::copy_n(src, 4 * bw, crop.Row(static_cast<int>(y)));
    const std::uint8_t* m = mask.b.data() + (box.min_y + y) * mask.w + box.min_x;
    std::uint8_t* dst = cover.Row(static_cast<int>(y));
    for (std::int64_t x = 0; x < bw; ++x) {
      const std::uint8_t v = m[x] ? 255 : 0;
      dst[4 * x] = dst[4 * x + 1] = dst[4 * x + 2] = v;
      dst[4 * x + 3] = 255;
    }
  }
  crop = imgx::Resize(std::move(crop), tw, th);
  // Colour and coverage are scaled to the same size, so the same x and y address both in the loop
  // below.
  cover = imgx::Resize(std::move(cover), tw, th);

  const int n = static_cast<int>(canvas);
  Reference ref;
  ref.composite = imgx::Image::New(n, n);
  // Fills the alpha bytes too: the loop below writes just the three colour bytes of the composite,
  // so its opacity comes from here.
  std::fill(ref.composite.pix.begin(), ref.composite.pix.end(), std::uint8_t{255});
  ref.cutout = imgx::Image::New(n, n);
  ref.mask = NewMask(n, n);
  // Neither scaled side exceeds the canvas, so the offsets are not negative. An odd remainder
  // leaves the extra cell on the right or at the bottom.
  const int ox = (n - tw) / 2;
  const int oy = (n - th) / 2;
  for (int y = 0; y < th; ++y) {
    const std::uint8_t* c = crop.Row(y);
    const std::uint8_t* m = cover.Row(y);
    std::uint8_t* comp = ref.composite.Row(oy + y) + 4 * ox;
    std::uint8_t* cut = ref.cutout.Row(oy + y) + 4 * ox;
    std::uint8_t* cells = ref.mask.b.data() + static_cast<std::int64_t>(oy + y) * n + ox;
    for (int x = 0; x < tw; ++x) {
      const double f = m[4 * x] / 255.0;
      for (int k = 0; k < 3; ++k) {
        // Blends the colour over white by the coverage f, rounding to nearest: a byte of 100 with
        // a cover byte of 51 (f = 0.2) gives 20 + 204 = 224.
        comp[4 * x + k] = static_cast<std::uint8_t>(std::trunc(c[4 * x + k] * f + (1 - f) * 255 + 0.5));
        // The cutout keeps the colour unmultiplied, with the coverage in its alpha byte.
        // Multiplying here as well would darken the edges when the cutout is later blended by its
        // alpha.
        cut[4 * x + k] = c[4 * x + k];
      }
      cut[4 * x + 3] = static_cast<std::uint8_t>(std::trunc(255 * f + 0.5));
      // A cover byte of 128 is in and 127 is out.
      cells[x] = f > 0.5 ? 1 : 0;
    }
  }
  return ref;
}

}  // namespace gw::mesh
