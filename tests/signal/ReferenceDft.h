#pragma once

// Naive O(N^2) transforms in double precision: the independent reference for the FFT tests.

#include <cmath>
#include <complex>
#include <numbers>
#include <cstddef>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace tovel::test
{

using ComplexDouble = std::complex<double>;

// e^(-2 pi i j / n) for j = 0..n-1, each from its own cos and sin.
inline std::vector<ComplexDouble> rootsOfUnity(size_t n)
{
    std::vector<ComplexDouble> roots(n);
    for (size_t j = 0; j < n; ++j)
    {
        const double angle = 2.0 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(n);
        roots[j] = {std::cos(angle), -std::sin(angle)};
    }
    return roots;
}

// X[k] = sum over n of x[n] e^(-2 pi i k n / N), for k = 0..N/2.
inline std::vector<ComplexDouble> naiveRealDft(const std::vector<double>& x)
{
    const size_t n = x.size();
    const auto roots = rootsOfUnity(n);
    std::vector<ComplexDouble> bins(n / 2 + 1);
    for (size_t k = 0; k < bins.size(); ++k)
    {
        ComplexDouble sum = 0.0;
        for (size_t t = 0; t < n; ++t)
            sum += x[t] * roots[(k * t) % n];
        bins[k] = sum;
    }
    return bins;
}

// x[n] = sum over k = 0..N-1 of X[k] e^(+2 pi i k n / N), unscaled, where the upper half is
// the conjugate mirror of `half` (N/2 + 1 bins) and the imaginary parts of bins 0 and N/2
// are dropped.
inline std::vector<double> naiveHalfSpectrumInverse(const std::vector<ComplexDouble>& half)
{
    const size_t n = 2 * (half.size() - 1);
    std::vector<ComplexDouble> full(n);
    for (size_t k = 0; k < n; ++k)
        full[k] = k <= n / 2 ? half[k] : std::conj(half[n - k]);
    full[0] = full[0].real();
    full[n / 2] = full[n / 2].real();
    const auto roots = rootsOfUnity(n);
    std::vector<double> x(n);
    for (size_t t = 0; t < n; ++t)
    {
        ComplexDouble sum = 0.0;
        for (size_t k = 0; k < n; ++k)
            sum += full[k] * std::conj(roots[(k * t) % n]);
        x[t] = sum.real();
    }
    return x;
}

inline std::vector<double> randomSamples(size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::vector<double> x(n);
    for (auto& v : x)
        v = static_cast<double>(static_cast<float>(uniform(generator)));
    return x;
}

// sqrt(sum |got - want|^2 / sum |want|^2) with the worst element, for failure messages.
struct RelativeError
{
    double relativeRms = 0.0;
    size_t worstIndex = 0;
    std::string worst;
};

template <typename Got, typename Want>
RelativeError relativeRmsError(const std::vector<Got>& got, const std::vector<Want>& want)
{
    double errorEnergy = 0.0;
    double energy = 0.0;
    double worstError = -1.0;
    RelativeError result;
    for (size_t i = 0; i < want.size(); ++i)
    {
        const Want g = static_cast<Want>(got[i]);
        const double e = std::norm(g - want[i]);
        errorEnergy += e;
        energy += std::norm(want[i]);
        if (e > worstError)
        {
            worstError = e;
            result.worstIndex = i;
            std::ostringstream text;
            text << "index " << i << ": got " << g << ", want " << want[i];
            result.worst = text.str();
        }
    }
    result.relativeRms = energy > 0.0 ? std::sqrt(errorEnergy / energy) : std::sqrt(errorEnergy);
    return result;
}

} // namespace tovel::test
