// Sequencing and staging blocks: the Sequencer (310, up to six stages on
// thresholds of one input, with minimum on and off times and shared
// staggering delays), the BinarySequencer (306, up to four stages weighted 1,
// 2, 4, 8 approximating a percentage), the MultiStage (610, a timed cycle of up
// to eight stages with pause, inhibit, skip and force) and the Hand0Auto
// selector (311). All run on every task turn and keep nothing in the block
// storage: after a reload the Sequencer switches its stages on again one by
// one and the MultiStage starts its cycle at stage 1.
#pragma once

#include <cstdint>

#include "logic/LogicsBlock.h"

inline constexpr int Logics_Sequencer_Stages = 6;
inline constexpr int Logics_BinarySequencer_Stages = 4;
inline constexpr int Logics_MultiStage_Stages = 8;

// Stage modes of the Sequencer, from the two thresholds of a stage.
enum Logics_SequencerMode : uint8_t {
  Logics_SequencerMode_Disabled = 0,  // equal thresholds
  Logics_SequencerMode_Rising = 1,    // off < on: on when Input reaches the on threshold
  Logics_SequencerMode_Falling = 2,   // on < off: on when Input drops below the on threshold
};

// Sequencer (310).
struct Logics_Sequencer {
  LogicsBlock* block;                         // owning block record
  LogicsSlot EnableIn;                        // "Enable" BOOL: enabled when connected and not 0
  LogicsSlot InputIn;                         // "Input" DEC; enables the block while Enable is unconnected
  uint8_t Enabled;                            // "Enabled" BOOL
  uint8_t Stage[Logics_Sequencer_Stages];     // "Stage1".."Stage6" BOOL
  double StageCount;                          // "StageCount" DEC: stages on
  double MinOn, MinOff;                       // s a stage keeps its new state (defaults 1, 1)
  double StageDelayOn, StageDelayOff;         // s between any two switch-ons / switch-offs (2, 1)
  double on[Logics_Sequencer_Stages];         // "Stage%i_ON" thresholds (default 0)
  double off[Logics_Sequencer_Stages];        // "Stage%i_OFF" thresholds (default 0)
  double nextOn;                              // application clock, s: earliest next switch-on of any stage
  double nextOff;                             // likewise for switch-offs
  uint8_t mode[Logics_Sequencer_Stages];      // Logics_SequencerMode
  double holdUntil[Logics_Sequencer_Stages];  // application clock, s, a stage keeps its state; 0 = not held
};

// BinarySequencer (306).
struct Logics_BinarySequencer {
  LogicsBlock* block;                            // owning block record
  LogicsSlot InputIn;                            // "Input" DEC, 0..100; nothing happens while unconnected
  LogicsSlot DisableIn;                          // "Disable" BOOL: accepted, not read
  LogicsSlot StageNumberIn;                      // "StageNumber" DEC: replaces the parameter
  uint8_t Stage[Logics_BinarySequencer_Stages];  // "Stage1".."Stage4" BOOL: bits 0..3 of the step count
  double Effective;                              // "Effective" DEC: the percentage the stages give
  double Remaining;                              // "Remaining" DEC: the difference to Input
  double StageNumber;                            // parameter: stages in use (default 0)
  int32_t Type;                                  // parameter: 1 upward, else downward (default 0)
};

// MultiStage (610).
struct Logics_MultiStage {
  LogicsBlock* block;                                // owning block record
  LogicsSlot EnabledIn;                              // "Enabled" BOOL: connected and 0 stops and resets the cycle
  LogicsSlot PauseIn;                                // "Pause" BOOL: 1 freezes the remaining time
  LogicsSlot NextStageIn;                            // "NextStage" BOOL: a rising edge ends the stage
  LogicsSlot InhibitIn;                              // "Inhibit" BOOL: 1 freezes and switches every stage off
  LogicsSlot ForceStageIn;                           // "ForceStage" DEC: 1..8 shows that stage alone
  LogicsSlot StageTimeIn[Logics_MultiStage_Stages];  // "Stage1Time".."Stage8Time" DEC
  uint8_t Active;                                    // "Active" BOOL
  double CurrentStage;                               // "CurrentStage" DEC: 1..8, 0 none
  double TimeToNext;                                 // "TimeToNext" DEC, s
  uint8_t Stage[Logics_MultiStage_Stages];           // "Stage1".."Stage8" BOOL
  double Delay;                                      // parameter: s all stages are off between two (default 1)
  double StageTime[Logics_MultiStage_Stages];        // parameters "Stage%iTime", s (default 10; 0 skips)
  int32_t index;                                     // current stage index 0..7, -1 = none
  double stageEnd;                                   // application clock, s, the stage ends; 0 = not started
  double pauseEnd;                                   // application clock, s, the gap between stages ends; 0 = none
  double frozenRemaining;                            // stage end - now taken when the freeze began
  uint8_t nextStageEdge;                             // NextStage level of the last run
  uint8_t frozen;                                    // 1 while Pause or Inhibit hold the timing
  double frozenAt;                                   // application clock, s, of the last frozen run
};

// Hand0Auto (311): hand, off and auto positions chosen by overrides, an
// override value or the three inputs.
struct Logics_Hand0Auto {
  LogicsBlock* block;        // owning block record
  LogicsSlot HandInput;      // "HandInput" BOOL
  LogicsSlot OffInput;       // "OffInput" BOOL
  LogicsSlot AutoInput;      // "AutoInput" BOOL
  LogicsSlot HandOverride;   // "HandOverride" BOOL
  LogicsSlot OffOverride;    // "OffOverride" BOOL
  LogicsSlot AutoOverride;   // "AutoOverride" BOOL
  LogicsSlot OverrideValue;  // "OverrideValue" DEC: 0 hand, 1 off, 2 and above auto
  uint8_t Hand;              // "Hand" BOOL
  uint8_t Off;               // "Off" BOOL
  uint8_t Auto;              // "Auto" BOOL
  uint8_t Overriden;         // "Overriden" BOOL
  double Value;              // "Value" DEC: 0 hand, 1 off, 2 auto (the highest selected)
};

// Family initialisers of the factory table: 0, or -1 when the record cannot be
// allocated (nothing is left behind). Work ignores pulse. The records own
// nothing: their Dispose is the shared LogicsFamily_Dispose.
int Logics_Sequencer_Initialize(LogicsBlock* block);
int Logics_Sequencer_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Sequencer_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Sequencer_Work(void* data, int32_t pulse, double now);

int Logics_BinarySequencer_Initialize(LogicsBlock* block);
int Logics_BinarySequencer_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_BinarySequencer_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_BinarySequencer_Work(void* data, int32_t pulse, double now);

int Logics_MultiStage_Initialize(LogicsBlock* block);
int Logics_MultiStage_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_MultiStage_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_MultiStage_Work(void* data, int32_t pulse, double now);

int Logics_Hand0Auto_Initialize(LogicsBlock* block);
int Logics_Hand0Auto_GetOutputPtr(void* data, const char* kind, const char* pin, void** out);
int Logics_Hand0Auto_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out);
void Logics_Hand0Auto_Work(void* data, int32_t pulse, double now);
