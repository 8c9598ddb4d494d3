// macOS's <pthread.h> brings the thread QoS calls of <pthread/qos.h> (Libc's libpthread), with
// the classes of <sys/qos.h>.
#ifndef TAVRIN_MACOS_SHIM_PTHREAD_H
#define TAVRIN_MACOS_SHIM_PTHREAD_H
#include_next <pthread.h>
typedef unsigned int qos_class_t;
#define QOS_CLASS_USER_INTERACTIVE 0x21u
#define QOS_CLASS_USER_INITIATED 0x19u
#define QOS_CLASS_DEFAULT 0x15u
#define QOS_CLASS_UTILITY 0x11u
#define QOS_CLASS_BACKGROUND 0x09u
#define QOS_CLASS_UNSPECIFIED 0x00u
#ifdef __cplusplus
extern "C" {
#endif
int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority);
int pthread_threadid_np(pthread_t thread, unsigned long long* thread_id);
#ifdef __cplusplus
}
#endif

// Linux's own calls: a use fails here, as on a Mac.
__BEGIN_DECLS
extern int pthread_getattr_np(pthread_t, pthread_attr_t*) __THROW __attribute__((unavailable("Linux only: pthread_get_stacksize_np on macOS")));
__END_DECLS
#endif
