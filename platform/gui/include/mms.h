// The GUI layer in one include.
#pragma once
#include "mmsbase.h"
#include "mmsdialogmanager.h"
#include "mmsevent.h"
#include "mmsfbsurface.h"
#include "mmsfile.h"
#include "mmsthread.h"
#include "mmstimer.h"
#include "mmswidget.h"
#include "mmswindow.h"
#include "mmswindowmanager.h"
