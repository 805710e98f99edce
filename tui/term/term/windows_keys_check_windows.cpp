// The Win32 values windows_keys.hpp spells out (it includes no Windows header, so that the
// decoder is tested on every platform) checked against <windows.h> where that header exists.
// Nothing here runs: a wrong value stops the Windows build.
#include "term/windows_keys.hpp"

#include <windows.h>

namespace tessmoor::tui::term::win32 {

static_assert(kRightAltPressed == RIGHT_ALT_PRESSED);
static_assert(kLeftAltPressed == LEFT_ALT_PRESSED);
static_assert(kRightCtrlPressed == RIGHT_CTRL_PRESSED);
static_assert(kLeftCtrlPressed == LEFT_CTRL_PRESSED);
static_assert(kShiftPressed == SHIFT_PRESSED);
static_assert(kNumLockOn == NUMLOCK_ON);
static_assert(kScrollLockOn == SCROLLLOCK_ON);
static_assert(kCapsLockOn == CAPSLOCK_ON);
static_assert(kEnhancedKey == ENHANCED_KEY);

static_assert(kVkBack == VK_BACK);
static_assert(kVkTab == VK_TAB);
static_assert(kVkReturn == VK_RETURN);
static_assert(kVkShift == VK_SHIFT);
static_assert(kVkControl == VK_CONTROL);
static_assert(kVkMenu == VK_MENU);
static_assert(kVkPause == VK_PAUSE);
static_assert(kVkCapital == VK_CAPITAL);
static_assert(kVkEscape == VK_ESCAPE);
static_assert(kVkSpace == VK_SPACE);
static_assert(kVkPrior == VK_PRIOR);
static_assert(kVkNext == VK_NEXT);
static_assert(kVkEnd == VK_END);
static_assert(kVkHome == VK_HOME);
static_assert(kVkLeft == VK_LEFT);
static_assert(kVkUp == VK_UP);
static_assert(kVkRight == VK_RIGHT);
static_assert(kVkDown == VK_DOWN);
static_assert(kVkInsert == VK_INSERT);
static_assert(kVkDelete == VK_DELETE);
static_assert(kVkLWin == VK_LWIN);
static_assert(kVkRWin == VK_RWIN);
static_assert(kVkApps == VK_APPS);
static_assert(kVkNumpad0 == VK_NUMPAD0);
static_assert(kVkF1 == VK_F1);
static_assert(kVkF12 == VK_F12);
static_assert(VK_F12 - VK_F1 == 11 && VK_F24 - VK_F1 == 23);  // F1..F24 consecutive
static_assert(kVkNumLock == VK_NUMLOCK);
static_assert(kVkScroll == VK_SCROLL);
static_assert(kVkLShift == VK_LSHIFT);
static_assert(VK_RSHIFT == kVkLShift + 1 && VK_LCONTROL == kVkLShift + 2 && VK_RCONTROL == kVkLShift + 3 &&
              VK_LMENU == kVkLShift + 4);
static_assert(kVkRMenu == VK_RMENU);
static_assert(kVkOem4 == VK_OEM_4);
static_assert(kVkOem7 == VK_OEM_7);
static_assert(kVkPacket == VK_PACKET);

}  // namespace tessmoor::tui::term::win32
