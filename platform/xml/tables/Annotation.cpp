// Class table of framework subsystem 27 (Annotation).
#include "xml/Annotation.h"
#include "xml/tables/KZTables.h"

// Declares two typed classes: one without fields, one whose single integer has 0 as ordinal and
// number.
void kztable::tableAnnotation(Builder& b) {
    using namespace Annotation;
    b.typed<AnnotationBase>({});
    b.typed<SearchCriteriaDef>({I(0, "dataType")});
}

void Annotation::RegisterSubsystem() { KZRegistry::byTag(Tag_SearchCriteriaDef); }
