// Builds windows from dialog files (our XML format, see share/script/).
#pragma once

#include <string>

#include "mmswindow.h"

class MMSTheme;

class MMSDialogManager {
 public:
  MMSDialogManager() = default;
  // Loads a top-level window. nullptr when the file does not exist; throws
  // MMSError when the file is not a well-formed dialog. The caller owns the
  // window. theme nullptr: the current theme.
  MMSWindow* loadDialog(const std::string& filename, MMSTheme* theme = nullptr);
  // Loads a dialog as a child window of parent (which then deletes it with
  // itself unless the caller deletes it first). Same results.
  MMSWindow* loadChildDialog(const std::string& filename, MMSWindow* parent, MMSTheme* theme = nullptr);
  // The window of the last top-level load.
  MMSWindow* getWindow() const { return window_; }

 private:
  MMSWindow* window_ = nullptr;
};
