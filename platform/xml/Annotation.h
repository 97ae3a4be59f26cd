// Typed classes of framework subsystem 27 (Annotation): the annotations of enumeration members
// (see XMLDecoder::FillAnnotation).
#pragma once

#include "xml/KZMessageClass.h"

namespace Annotation {

KZ_MESSAGE_CLASS(Annotation, AnnotationBase, KZMessageBase, 27, 1000, 0)
// Field 0: the data type of a searchable field (5 date and time, 2 size).
KZ_MESSAGE_CLASS(Annotation, SearchCriteriaDef, AnnotationBase, 27, 28, 0x1b58e53e)

void RegisterSubsystem();

} // namespace Annotation
