#pragma once

// One line on standard output with the settings in force.
void print_banner();
