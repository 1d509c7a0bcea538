#pragma once
// The one place that includes Python.h: every binding unit goes through the limited API only.
#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
