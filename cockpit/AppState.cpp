// The one AppContext and the one AppState of the program.
#include "AppState.h"

#include <new>

AppContext appContext;
AppState appState;

void resetAppState() {
  appState.~AppState();
  new (&appState) AppState();
}
