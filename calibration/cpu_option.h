// The CPU that a program measuring the core binds to: 0, or the one --cpu
// names, which the report's --cpu passes on so that the calibration and the
// probes measure the core the runs measure on.
#pragma once

// The CPU that text names, or -1 where it names none the mask can hold.
int read_cpu(const char *text);
// Binds the calling thread to cpu through the platform layer.
bool bind_to_cpu(int cpu);
