// The volume curve: a slider value of 0 to max becomes a linear gain, 0 at 0 and 1 at max, through
// a level in decibels that rises with value^exponent from minDb to maxDb.
#pragma once

double sliderToGain(int value, int max, double minDb, double maxDb, double exponent, double floor);

// The program's volume curve: a volume of 0 to 100 from -60 dB to 0 dB along the fourth root, no
// floor; 0 at 0 and below, 1 at 100 and above.
double volumeToGain(int volume);
