// The volume curve: a slider value of 0 to max becomes a linear gain, 0 at 0 and 1 at max, through
// a level in decibels that rises with value^exponent from minDb to maxDb.
#pragma once

double sliderToGain(int value, int max, double minDb, double maxDb, double exponent, double floor);
