#version 450
// One triangle that covers the whole target.
layout(location = 0) out vec2 uv;

void main() {
    vec2 pos = vec2(float((gl_VertexIndex & 1) << 2), float((gl_VertexIndex & 2) << 1));
    gl_Position = vec4(pos.x - 1.0, pos.y - 1.0, 0.0, 1.0);
    uv = pos * 0.5;
}
