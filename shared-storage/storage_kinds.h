// The pointer check of a restored storage or a mapped image before the
// compiler uses or publishes it: the same walk as the run-time loader's, for
// the three kinds of storage the compiler writes.
#pragma once

enum class storage_kind {
    rules,         // ".rules": the global data record in slot 0
    script_list,   // "autorules.slist": the script name map in slot 0
    script_rules,  // "*.srule": the first rule of a chain in slot 0
};

// The kind a storage file or image has, by its name: a name ending in
// ".slist" or ".slistdump" is a script list, ".srule" or ".sruledump" a
// script's rule file, anything else a ".rules" storage.
storage_kind storage_kind_of(const char *path);

// True when every pointer followed from slot 0 of the area (as the run
// time and the compiler's checks read a storage of that kind) lies inside
// the area. Nothing is changed.
bool storage_pointers_sound(void *area, storage_kind kind);
