#pragma once

// The introduction block of the main deliverable, the banner included.
void print_introduction();

// The two banner lines: the facts of the build that prints them.
void print_build_info();
