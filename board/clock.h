// Setting the system clock: approximately at start-up, from the SU's clock later.
#pragma once

int set_time_and_date_approximately();
void set_time_and_date();
