// Filled in below with the recorded registry events.
