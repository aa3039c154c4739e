// Energy distribution distances for many proteins: profiles of non-empty bins, their exact merged
// divergence, the pair list of a screen and the text of its rows.
#include "batch.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "energy.hpp"

namespace se {
namespace {

// The two terms of a bin, exactly as add_histogram_divergence forms them.
inline double p_term(double p, double q) { return divergence_term(p, q); }
inline double q_term(double p, double q) { return divergence_term(q, p); }
inline float add_term(float distance, double term) {
  return static_cast<float>(static_cast<double>(distance) + term);
}
inline bool has_term(double v) { return v != 0.0 && !std::isnan(v); }

// Terms of bins met before, by the two bins' counts (their levels). A normalised bin is a function
// of its count and the protein's count, so entries stay valid while both proteins' counts stay the
// same; an entry belongs to the run of calls whose stamp it carries, so nothing needs clearing.
struct TermCache {
  struct Entry {
    double p_term;
    double q_term;
    std::uint64_t stamp;
  };
  Entry entry[profile_levels][profile_levels] = {};
  std::uint64_t stamp = 0;
  std::int32_t static_count = -1;
  std::int32_t rotate_count = -1;
};

thread_local TermCache term_cache;

}  // namespace

EnergyProfile make_energy_profile(const float* bins, std::int32_t count) {
  EnergyProfile profile;
  profile.count = count;
  for (int b = 0; b < energy_bin_count; ++b) {
    const float v = bins[b];
    if (v == 0.0f) continue;  // contributes nothing, as p or as q
    profile.bin.push_back(static_cast<std::uint16_t>(b));
    profile.value.push_back(v);
    const double p = v;
    profile.alone.push_back(has_term(p) ? p_term(p, 0.0) : 0.0);
    // The level is the bin's count k when the value is exactly k / count as normalising makes it.
    std::uint8_t level = 0;
    if (count > 0 && std::isfinite(v)) {
      const double k = std::nearbyint(p * static_cast<double>(count));
      const float back = static_cast<float>(k / static_cast<double>(count));
      if (k >= 1.0 && k < profile_levels && std::memcmp(&back, &v, sizeof v) == 0)
        level = static_cast<std::uint8_t>(k);
    }
    profile.level.push_back(level);
  }
  return profile;
}

EnergyProfile energy_profile(std::vector<float> energies) {
  const auto count = static_cast<std::int32_t>(energies.size());
  std::vector<float> bins(energy_bin_count, 0.0f);
  scale_energies(energies.data(), count);
  fill_energy_histogram(energies.data(), count, bins);
  return make_energy_profile(bins.data(), count);
}

std::vector<float> dense_histogram(const EnergyProfile& profile) {
  std::vector<float> bins(energy_bin_count, 0.0f);
  for (std::size_t k = 0; k < profile.bin.size(); ++k) bins[profile.bin[k]] = profile.value[k];
  return bins;
}

float add_profile_divergence(const EnergyProfile& a, const EnergyProfile& b, float distance) {
  TermCache& cache = term_cache;
  if (a.count != cache.static_count || b.count != cache.rotate_count) {
    ++cache.stamp;
    cache.static_count = a.count;
    cache.rotate_count = b.count;
  }
  const std::uint64_t stamp = cache.stamp;
  const std::size_t na = a.bin.size();
  const std::size_t nb = b.bin.size();
  std::size_t i = 0;
  std::size_t j = 0;
  // A bin listed on one side only has 0 on the other: its own term is the precomputed one (the
  // sum with a zero of either sign is exact), and the zero side adds nothing.
  while (i < na && j < nb) {
    const unsigned ba = a.bin[i];
    const unsigned bb = b.bin[j];
    if (ba < bb) {
      if (!std::isnan(a.value[i])) distance = add_term(distance, a.alone[i]);
      ++i;
    } else if (bb < ba) {
      if (!std::isnan(b.value[j])) distance = add_term(distance, b.alone[j]);
      ++j;
    } else {
      const unsigned la = a.level[i];
      const unsigned lb = b.level[j];
      if (la != 0 && lb != 0) {
        // Both values are numbers other than zero, so both terms are taken.
        TermCache::Entry& e = cache.entry[la][lb];
        if (e.stamp != stamp) {
          const double p = a.value[i];
          const double q = b.value[j];
          e.p_term = p_term(p, q);
          e.q_term = q_term(p, q);
          e.stamp = stamp;
        }
        distance = add_term(distance, e.p_term);
        distance = add_term(distance, e.q_term);
      } else {
        const double p = a.value[i];
        const double q = b.value[j];
        if (has_term(p)) distance = add_term(distance, p_term(p, q));
        if (has_term(q)) distance = add_term(distance, q_term(p, q));
      }
      ++i;
      ++j;
    }
  }
  for (; i < na; ++i)
    if (!std::isnan(a.value[i])) distance = add_term(distance, a.alone[i]);
  for (; j < nb; ++j)
    if (!std::isnan(b.value[j])) distance = add_term(distance, b.alone[j]);
  return distance;
}

float pair_distance(const EnergyProfile& first, const EnergyProfile& second) {
  const bool first_rotates = first.count < second.count;
  const EnergyProfile& rotate = first_rotates ? first : second;
  const EnergyProfile& fixed = first_rotates ? second : first;
  return add_profile_divergence(fixed, rotate, 0.0f);
}

PairList PairList::all_vs_all(std::size_t items) {
  PairList list;
  list.all_ = true;
  list.items_ = items;
  const auto n = static_cast<std::uint64_t>(items);
  list.size_ = n < 2 ? 0 : (n % 2 == 0 ? (n / 2) * (n - 1) : n * ((n - 1) / 2));
  return list;
}

PairList PairList::query(std::size_t query_item, std::vector<std::size_t> others) {
  PairList list;
  list.all_ = false;
  list.query_ = query_item;
  list.others_ = std::move(others);
  list.size_ = list.others_.size();
  std::size_t items = query_item + 1;
  for (const std::size_t x : list.others_) items = std::max(items, x + 1);
  list.position_.assign(items, list.size_);
  for (std::size_t t = 0; t < list.others_.size(); ++t) list.position_[list.others_[t]] = t;
  return list;
}

std::pair<std::size_t, std::size_t> PairList::at(std::uint64_t t) const {
  if (!all_) return {query_, others_[t]};
  const auto n = static_cast<std::uint64_t>(items_);
  // Pairs before row i: i (2n - i - 1) / 2; one of the two factors is even.
  const auto row_start = [n](std::uint64_t i) {
    const std::uint64_t f = 2 * n - i - 1;
    return i % 2 == 0 ? (i / 2) * f : i * (f / 2);
  };
  std::uint64_t lo = 0;
  std::uint64_t hi = n - 1;  // row_start(lo) <= t < row_start(hi)
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (row_start(mid) <= t) lo = mid;
    else hi = mid;
  }
  return {static_cast<std::size_t>(lo), static_cast<std::size_t>(lo + 1 + (t - row_start(lo)))};
}

std::pair<std::uint64_t, std::uint64_t> pair_slice(std::uint64_t pairs, std::uint64_t index,
                                                   std::uint64_t slices) {
  const std::uint64_t base = pairs / slices;
  const std::uint64_t extra = pairs % slices;
  const std::uint64_t k = index - 1;
  const std::uint64_t first = k * base + std::min(k, extra);
  return {first, first + base + (k < extra ? 1 : 0)};
}

std::size_t write_distance_text(float distance, char* out) {
  if (std::isnan(distance)) {
    std::memcpy(out, "nan", 4);
    return 3;
  }
  // printf("%f") is the bulk of a row's cost. A single-precision value is m 2^e with m < 2^24,
  // so value * 10^6 is formed exactly in 64 bits and rounded half to even, as glibc's printf
  // rounds; very large values and infinities go to printf itself.
  const std::uint32_t word = std::bit_cast<std::uint32_t>(distance);
  const bool negative = (word >> 31) != 0;
  const int biased = static_cast<int>((word >> 23) & 0xff);
  std::uint64_t mantissa = word & 0x7fffff;
  int exponent = biased - 150;
  if (biased == 0) exponent = -149;
  else mantissa |= 0x800000;
  if (biased == 0xff || exponent > 18) {
    const int n = std::snprintf(out, 64, "%f", static_cast<double>(distance));
    return static_cast<std::size_t>(n);
  }
  std::uint64_t micro = 0;  // round(|value| * 10^6)
  if (exponent >= 0) {
    micro = (mantissa << exponent) * 1000000u;  // < 2^42 * 10^6 < 2^62
  } else {
    const std::uint64_t scaled = mantissa * 1000000u;  // < 2^44
    const int shift = -exponent;
    if (shift < 46) {
      micro = scaled >> shift;
      const std::uint64_t rest = scaled & ((std::uint64_t{1} << shift) - 1);
      const std::uint64_t half = std::uint64_t{1} << (shift - 1);
      if (rest > half || (rest == half && (micro & 1) != 0)) ++micro;
    }  // else below half a millionth: 0
  }
  char digits[24];
  int n = 0;
  std::uint64_t whole = micro / 1000000u;
  std::uint32_t fraction = static_cast<std::uint32_t>(micro % 1000000u);
  for (int k = 0; k < 6; ++k, fraction /= 10) digits[n++] = static_cast<char>('0' + fraction % 10);
  digits[n++] = '.';
  do {
    digits[n++] = static_cast<char>('0' + whole % 10);
    whole /= 10;
  } while (whole != 0);
  std::size_t len = 0;
  if (negative) out[len++] = '-';
  while (n > 0) out[len++] = digits[--n];
  out[len] = '\0';
  return len;
}

std::string distance_text(float distance) {
  char buf[64];
  return std::string(buf, write_distance_text(distance, buf));
}

std::string tsv_safe(std::string text) {
  for (char& c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return text;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t k = 0; k < n;) {
    const unsigned char c = s[k];
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++k;
      continue;
    }
    // A well-formed UTF-8 sequence passes as it stands (no overlongs, surrogates or > U+10FFFF).
    std::size_t len = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    }
    bool ok = len != 0 && k + len <= n;
    for (std::size_t m = 1; ok && m < len; ++m) {
      const unsigned d = s[k + m];
      ok = m == 1 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xbf);
    }
    if (ok) {
      out.append(text, k, len);
      k += len;
    } else {
      out += "\\ufffd";
      ++k;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace se
