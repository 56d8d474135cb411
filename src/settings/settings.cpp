/*
 * Holds the process-wide settings; set_side must run before set_direction, which derives sends
 * from connects.
 */
#include "settings/settings.h"

RunSettings settings;

void set_side(RunSettings* s, int side) {
  s->connects = side == transmit;
  s->sends = side == transmit;
}

void set_direction(RunSettings* s, bool reverse) {
  s->reverse = reverse;
  s->sends = s->connects != reverse;
}

const char* role_tag() {
  return settings.connects ? "-t" : "-r";
}
