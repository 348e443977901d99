#version 450

// One triangle that covers the whole target: vertices 0, 1 and 2 land on
// (-1, -1), (3, -1) and (-1, 3); uv runs from 0 to 1 across the target.

layout(location = 0) out vec2 uv;

void main() {
    const vec2 pos = vec2(float((gl_VertexIndex & 1) << 2), float((gl_VertexIndex & 2) << 1));
    gl_Position = vec4(pos - 1.0, 0.0, 1.0);
    uv = pos * 0.5;
}
