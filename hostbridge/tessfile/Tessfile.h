// The host file library as the bridge uses it. Its file objects, readers and
// writers join this folder as the bridge's objects need them; what is here
// now is its start and the two value types the bridge's records convert to
// and from (CFilter, the generic data header).
#pragma once

// Starts the host file library; called once per process when the bridge
// module starts, before any object exists. Answers 0 on success (the bridge
// does not examine it).
int FIO_Init();
// How many times FIO_Init ran in this process.
int FIO_InitCount();
