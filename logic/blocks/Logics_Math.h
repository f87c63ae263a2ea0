// Math and scaling blocks: the two-operand Math block, Min and MAX with
// factors, the weighted Average, the linear Span, the curve-based
// AnalogScaler and the Dewpoint calculator. None keeps state between runs
// beyond its last inputs; nothing is stored.
#pragma once

#include <cstdint>
#include <vector>

#include "core/foundation/wString.h"
#include "logic/LogicsBlock.h"

// Operation of Math by its "Type" parameter; any other number leaves Output as it is.
enum Logics_MathType : int32_t {
  Logics_Math_Add = 0,
  Logics_Math_Subtract = 1,
  Logics_Math_Multiply = 2,
  Logics_Math_Divide = 3,     // 0 when either operand is 0
  Logics_Math_Remainder = 4,  // fmod, sign of Input1; 0 when either operand is 0
  Logics_Math_Abs = 5,
  Logics_Math_Floor = 6,
  Logics_Math_Ceil = 7,
  Logics_Math_Sin = 8,  // radians
  Logics_Math_Cos = 9,  // radians
};

// Math (701).
struct Logics_Math {
  LogicsBlock* block;
  LogicsSlot Input1;   // "Input1" DEC
  LogicsSlot Input2;   // "Input2" DEC
  double Output;       // "Output" DEC
  uint8_t Error;       // "Error" BOOL: Output is NaN
  int32_t Type;        // parameter, Logics_MathType (default 0)
  double Input1Value;  // parameter "Input1", replaced by the connected pin
  double Input2Value;  // parameter "Input2", replaced by the connected pin
};

// Min (704) and MAX (705): the smaller or larger of Factor1 x Input1 and
// Factor2 x Input2; Selected is true when the result came from Input2.
struct Logics_MinMax {
  LogicsBlock* block;
  LogicsSlot Input1;   // "Input1" DEC, read directly (not kept)
  LogicsSlot Input2;   // "Input2" DEC, read directly (not kept)
  double Output;       // "Output" DEC
  uint8_t Selected;    // "Selected" BOOL
  double Input1Value;  // parameter "Input1" (default 1), used while the pin is unconnected
  double Input2Value;  // parameter "Input2" (default 1)
  double Factor1;      // parameter (default 1)
  double Factor2;      // parameter (default 1)
};

// Average (711): Input1 x w + Input2 x (1 - w), w = Percent / 100.
struct Logics_Average {
  LogicsBlock* block;
  LogicsSlot Input1;   // "Input1" DEC
  LogicsSlot Input2;   // "Input2" DEC
  LogicsSlot Percent;  // "Percent" DEC
  double Output;       // "Output" DEC
  double Input1Value;  // parameter "Input1" (default 1), replaced by the connected pin
  double Input2Value;  // parameter "Input2" (default 1), replaced by the connected pin
  double weight;       // parameter "Percent" (default 50) / 100, replaced by the connected pin
};

// Span (703): linear scaling from (X1, Y1)..(X2, Y2), clamped at either end
// unless the clamp is off (then the input passes through).
struct Logics_Span {
  LogicsBlock* block;
  LogicsSlot Input;       // "Input" DEC; nothing happens while unconnected
  LogicsSlot X1In;        // "X1" DEC
  LogicsSlot X2In;        // "X2" DEC
  LogicsSlot Y1In;        // "Y1" DEC
  LogicsSlot Y2In;        // "Y2" DEC
  double Output;          // "Output" DEC
  double X1, X2, Y1, Y2;  // parameters (default 0), replaced by the connected pins
  uint8_t Y1Clamp;        // parameter (default true): below X1 gives Y1, else the input
  uint8_t Y2Clamp;        // parameter (default true): above X2 gives Y2, else the input
};

// One point of an AnalogScaler curve.
struct Logics_CurvePoint {
  double x;
  double y;
};

// AnalogScaler (710): piecewise linear curve "x>y;x>y;..." read once at build.
struct Logics_AnalogScaler {
  LogicsBlock* block;
  LogicsSlot Input;                       // "Input" DEC; nothing happens while unconnected
  double Output;                          // "Output" DEC
  uint8_t Error;                          // "Error" BOOL
  uint8_t SaturatedHigh;                  // "SaturatedHigh" BOOL: Input above the last point
  uint8_t SaturatedLow;                   // "SaturatedLow" BOOL: Input below the first point
  wString Curve;                          // parameter "Curve" (default empty)
  uint8_t curveInvalid;                   // 1: the curve did not read; Error on every run
  std::vector<Logics_CurvePoint> points;  // ascending x, each x once (owned)
};

// Dewpoint (707): Magnus formula from Temperature (degrees C) and Humidity (%).
struct Logics_Dewpoint {
  LogicsBlock* block;
  LogicsSlot Temperature;  // "Temperature" DEC
  LogicsSlot Humidity;     // "Humidity" DEC
  double Output;           // "Output" DEC, degrees C
};

// Reads a curve text into points sorted by ascending x: true when valid. A
// piece (between ";") that is not "%lf>%lf", an x already present (that point
// is dropped) and an empty text make it invalid; empty pieces are skipped, so
// text of separators only is a valid curve without points.
bool Logics_AnalogScaler_ParseCurve(const char* text, std::vector<Logics_CurvePoint>* points);

// Magnus dewpoint in degrees C; 0 when humidity <= 0.
double Logics_Dewpoint_Compute(double temperature, double humidity);

// Each family: Initialize (factory initialiser: 0, or -1 out of memory),
// GetOutputPtr / GetInputPtr (1 with the address on an exact name and kind
// match, else 0), Work (one evaluation; pulse and now unused), Dispose.
int Logics_Math_Initialize(LogicsBlock* block);
int Logics_Math_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Math_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Math_Work(void* data, int32_t pulse, double now);
void Logics_Math_Dispose(void* data);

int Logics_Min_Initialize(LogicsBlock* block);
int Logics_Min_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Min_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Min_Work(void* data, int32_t pulse, double now);
void Logics_Min_Dispose(void* data);

int Logics_MAX_Initialize(LogicsBlock* block);
int Logics_MAX_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_MAX_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_MAX_Work(void* data, int32_t pulse, double now);
void Logics_MAX_Dispose(void* data);

int Logics_Average_Initialize(LogicsBlock* block);
int Logics_Average_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Average_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Average_Work(void* data, int32_t pulse, double now);
void Logics_Average_Dispose(void* data);

int Logics_Span_Initialize(LogicsBlock* block);
int Logics_Span_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Span_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Span_Work(void* data, int32_t pulse, double now);
void Logics_Span_Dispose(void* data);

// Reads "Curve" once; a curve that does not read still builds the block
// (it reports Error on every run).
int Logics_AnalogScaler_Initialize(LogicsBlock* block);
int Logics_AnalogScaler_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_AnalogScaler_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_AnalogScaler_Work(void* data, int32_t pulse, double now);
void Logics_AnalogScaler_Dispose(void* data);

int Logics_Dewpoint_Initialize(LogicsBlock* block);
int Logics_Dewpoint_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Dewpoint_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Dewpoint_Work(void* data, int32_t pulse, double now);
void Logics_Dewpoint_Dispose(void* data);
