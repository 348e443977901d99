/* The C interface of the graphics runtime, as the game host sees it. */
#ifndef QUARNGPU_H
#define QUARNGPU_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up record passed to quarngpu_init; read only during the call. */
typedef struct QuarnGpuConfig {
    const char* title;     /* may be null */
    const char* serial;    /* may be null: "UNKNOWN" */
    const char* user_dir;  /* may be null */
    uint32_t sdk_version;
    uint32_t psf_attributes;
    int32_t width;
    int32_t height;
} QuarnGpuConfig;

/* Controls record filled by quarngpu_controls_get. */
typedef struct QuarnControls {
    char pad_map[1024];
    char key_map[2048];
    char mouse_map[512];
    int32_t mouse;
    int32_t mouse_invert;
    int32_t prompts;
    float mouse_sensitivity;
    float stick_speed;
} QuarnControls;

/* Start-up and loop. */
int quarngpu_init(const QuarnGpuConfig* config);
void quarngpu_main_loop(void);
void quarngpu_register_kernel(void);
/* Ends the process with the status once what the runtime still has to write
   is on disk (waiting a bounded time); never returns. */
void quarngpu_quit(int status);

/* Guest entry points. */
const void* quarngpu_resolve(const char* name);
uint32_t quarngpu_symbol_count(void);

/* Faults. */
int quarngpu_handle_fault(void* context, uint64_t address);
void quarngpu_note_fatal_fault(void);

/* Window. */
int quarngpu_window_foreground(void);

/* Mouse look. */
int quarngpu_mouse_take_look(float* dx, float* dy);
void quarngpu_mouse_inject(float dx, float dy);
uint32_t quarngpu_mouse_look_calls(void);
void quarngpu_mouse_look_pause(int paused);
int quarngpu_mouse_look_recent(void);
int quarngpu_mouse_take(float* dx, float* dy, uint32_t* buttons);

/* Save pictures. */
int quarngpu_thumbnail_save(const char* path);
void quarngpu_thumbnail_pause(void);

/* Dialogs. */
int quarngpu_overlay_captures_input(void);
int quarngpu_text_input_begin(const char* text, const char* title);
int quarngpu_text_input_poll(char* buffer, size_t size);
int quarngpu_choice_begin(const char* title, const char* const* labels, const char* const* pictures,
                          uint32_t count, int initial, int first_deletable);
int quarngpu_choice_poll(void);
void quarngpu_match_loading(int show, const char* title, const char* map, const char* rules,
                            const char* picture);

/* Trophies. */
void quarngpu_trophy_list(const char* path, int game, const uint32_t* earned);
void quarngpu_trophy_earned(int id);

/* Controls and distances. */
uint32_t quarngpu_controls_generation(void);
void quarngpu_controls_get(QuarnControls* out);
float quarngpu_controls_mouse_sens(void);
int quarngpu_controls_mouse_invert(void);
float quarngpu_controls_mouse_aim_sens(void);
float quarngpu_controls_mouse_vertical(void);
int quarngpu_controls_mouse_invert_x(void);
int quarngpu_controls_vibration(void);
float quarngpu_controls_stick_speed(void);
int quarngpu_settings_fade_distance(void);
int quarngpu_settings_sun_shadow_distance(void);
int quarngpu_settings_light_shadow_distance(void);

/* The camera's yaw in degrees and its age in seconds; 0 (nothing written)
   before the first yaw, else 1. */
int quarngpu_camera_yaw(float* yaw, double* age);

/* Game hooks. */
void* quarn_actor_slots_address(void);
void quarn_actor_status(int flag);
uint8_t* quarn_cheat_flag(int index);
void quarn_cheat_status(int index);
void quarn_orbs_status(int flag);
void quarn_stat_multipliers_status(int first, int second);
float* quarn_damage_multiplier(int which);
float* quarn_orb_pickup_multiplier(int which);
float quarn_orbs_gain(const void* object, float new_value);

/* Button prompts: the labels of a set (0 keyboard and mouse, 1 controller;
   at most 24, a null text or a null array is empty) and the player's device
   (0 PlayStation, 1 keyboard and mouse, 2 controller). */
void quarngpu_prompts_set_labels(uint32_t set, const char* const* labels, uint32_t count);
void quarngpu_prompts_set_device(uint32_t device);

/* Ends the process as a failed assertion does. */
__attribute__((noreturn)) void assert_fail_debug_msg(const char* message);

#ifdef __cplusplus
}
#endif

#endif /* QUARNGPU_H */
