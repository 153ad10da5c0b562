/*
 * Computes the volume curve. For volumeToGain(50): x is 0.5, 0.5^0.25 ≈ 0.841, the level is
 * 0.841·60 − 60 ≈ −9.5 dB, and the gain is ≈ 0.33 before the floor applies.
 */
#include "slidertogain.h"

#include <algorithm>
#include <cmath>

double sliderToGain(int value, int max, double minDb, double maxDb, double exponent, double floor)
{
    if (value >= max)
        return 1.0;
    if (value <= 0)
        return 0.0;
    const double x = static_cast<double>(value) / static_cast<double>(max);
    const double db = std::pow(x, exponent) * (maxDb - minDb) + minDb;
    const double gain = std::pow(10.0, db / 20.0);
    return std::max(floor, gain);
}

double volumeToGain(int volume)
{
    return sliderToGain(volume, 100, -60.0, 0.0, 0.25, 0.0);
}
