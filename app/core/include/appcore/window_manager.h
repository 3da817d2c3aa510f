#pragma once
// The app's one window as the app may handle it (a plug-in of the runner in the product;
// tests hand in one that records). Events arrive on the UI thread through the listener.
#include <QString>

namespace quarlo::app {

class WindowManager {
 public:
  struct Listener {
    virtual ~Listener() = default;
    // The user asked to close the window while closing is held back.
    virtual void windowCloseRequested() = 0;
  };

  virtual ~WindowManager() = default;
  virtual void ensureInitialized() = 0;
  // While set, a close request is reported to the listeners instead of closing the window.
  virtual void setPreventClose(bool prevent) = 0;
  virtual void addListener(Listener* listener) = 0;
  virtual void removeListener(Listener* listener) = 0;

  virtual bool isVisible() const = 0;
  virtual bool isMinimized() const = 0;
  virtual void restore() = 0;
  // Shows the window activated, in front.
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual void hide() = 0;
  // Destroys the window, which ends the app.
  virtual void destroy() = 0;
};

}  // namespace quarlo::app
