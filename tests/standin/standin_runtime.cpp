// Stands for the C runtime DLL a Java runtime keeps in jre\bin: a VM library
// built against it cannot load unless that folder is searched.
extern "C" __declspec(dllexport) const char *standin_runtime_name() { return "standin runtime"; }
