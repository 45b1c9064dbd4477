// Setting the system clock: approximately at start-up, from the SU's clock later.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Sets the clock from SETTINGS/current_time at a start with no trusted clock.
// A line refused is said in refusal, for the log, which is not open yet.
int set_time_and_date_approximately(std::string& refusal);
void set_time_and_date();

// The argument for "date" from a line of the date file. Only the setting form
// MMDDhhmm[[CC]YY][.ss] passes, surrounding blanks and the line end dropped; a
// blank line gives "" (a bare "date", which sets nothing); anything else,
// an option above all, gives nothing.
std::optional<std::string> date_file_argument(std::string_view line);

// Whether the SU's clock words (year within the century, month/day, hour,
// minute/second) name a real time; an SU whose clock was reset reports month
// or day 0, which "date" would refuse.
bool su_clock_valid(uint16_t year, uint16_t month_day, uint16_t hour, uint16_t min_sec);

// The argument for "date" from the SU's clock words, MMDDhhmm20YY.ss with the
// year taken within the century; false, and out untouched, when the words name
// no real time.
bool su_date_argument(uint16_t year, uint16_t month_day, uint16_t hour, uint16_t min_sec, char (&out)[16]);
