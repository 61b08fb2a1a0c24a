// Pauses that signals do not cut short.
#pragma once

// Sleeps the whole time: a signal that interrupts the sleep does not end
// it early.
void vk_sleep_us(unsigned long long microseconds);
