// Hooks a test program offers the custom-action libraries it loads: the
// program exports them under the C names below (installer/ca/pindra/testing
// does); the installer never does, and then nothing happens.
#pragma once

namespace setup::test_hooks {

// A platform::Clock* (*)(): the clock of the loading program.
inline constexpr char kClockHook[] = "VeltaCustomActionTestClock";
// A void (*)(const wchar_t* point): called where an action reaches a point.
inline constexpr char kPointHook[] = "VeltaCustomActionTestPoint";

// The library's clock becomes the loading program's, so that a test that
// installs a clock there (platform::SetClock) moves the library's time too:
// a wait of minutes passes in moments.
void TakeProgramClock();

// The action reached the named point; the test may change the machine there,
// between two steps no outside process can be timed to fall between.
void Reached(const wchar_t* point);

}  // namespace setup::test_hooks
