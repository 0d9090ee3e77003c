// Remote-execution plug-ins of the execute-parameter request: identify-lamp control, group
// failover, script run and the clear of message-receive monitors. Plug-in result codes; an output
// block is allocated with malloc and freed by the caller.
#pragma once

int moxexecledctrl(void* in, int insize, void** out, int* outsize);
int moxexecgrpfo(void* in, int insize, void** out, int* outsize);
int moxexecgrpfo_ex(void* in, int insize, void** out, int* outsize);
int moxexecscript(void* in, int insize, void** out, int* outsize);
int moxexecscript_ex(void* in, int insize, void** out, int* outsize);
int moxexecclear(void* in, int insize, void** out, int* outsize);
int moxexecnotice(void* in, int insize, void** out, int* outsize);
