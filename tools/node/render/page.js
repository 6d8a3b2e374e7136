// Renders /scenes/N/model.glb with three.js's GLTFLoader as
// /scenes/N/scene.json describes (N from the page's "scene" query, 0 by
// default), then sets window.renderState to "done" (with window.renderInfo)
// or "error" (with window.renderError) for the runner.
//
// scene.json: {width, height, unlit, camera}. camera is
//   {type: "orthographic", position, target, up, left, right, top, bottom, near, far}
// or {type: "perspective", position, target, up, fov, near, far}; vectors are
// [x, y, z]. {type: "matrix", world, projection} gives the camera's world
// matrix and its projection as 16 numbers each, column by column, for
// cameras the other two cannot express (a pixel aspect, an off-centre
// principal point). unlit replaces every material by an unlit one keeping its colour
// texture and vertex colours, so that pixels show the stored colours;
// otherwise the glTF materials are lit by a fixed ambient and key light.
import * as THREE from 'three';
import { GLTFLoader } from 'three/addons/loaders/GLTFLoader.js';

window.renderState = 'loading';

async function main() {
  const index = Number(new URLSearchParams(location.search).get('scene') || '0');
  const scene = await (await fetch(`/scenes/${index}/scene.json`)).json();
  const renderer = new THREE.WebGLRenderer({ antialias: false, alpha: true, preserveDrawingBuffer: true });
  renderer.setPixelRatio(1);
  renderer.setSize(scene.width, scene.height);
  renderer.setClearColor(0x000000, 0);
  document.body.appendChild(renderer.domElement);

  const gltf = await new GLTFLoader().loadAsync(`/scenes/${index}/model.glb`);
  const root = gltf.scene;
  const info = { meshes: 0, triangles: 0, textured: 0, vertexColors: 0 };
  root.traverse((o) => {
    if (!o.isMesh) return;
    info.meshes += 1;
    const g = o.geometry;
    info.triangles += (g.index ? g.index.count : g.attributes.position.count) / 3;
    if (o.material.map) info.textured += 1;
    if (g.attributes.color) info.vertexColors += 1;
    if (scene.unlit) {
      const m = o.material;
      o.material = new THREE.MeshBasicMaterial({
        map: m.map || null,
        color: m.color ? m.color.clone() : new THREE.Color(1, 1, 1),
        vertexColors: !!g.attributes.color,
        side: m.side,
      });
    }
  });

  const world = new THREE.Scene();
  world.add(root);
  if (!scene.unlit) {
    world.add(new THREE.AmbientLight(0xffffff, 0.6));
    const key = new THREE.DirectionalLight(0xffffff, 2.0);
    key.position.set(1, 2, 3);
    world.add(key);
  }

  const c = scene.camera;
  let camera;
  if (c.type === 'matrix') {
    camera = new THREE.Camera();
    camera.matrixAutoUpdate = false;
    camera.matrix.fromArray(c.world);
    camera.updateMatrixWorld(true);
    camera.projectionMatrix.fromArray(c.projection);
    camera.projectionMatrixInverse.copy(camera.projectionMatrix).invert();
  } else {
    camera = c.type === 'perspective'
      ? new THREE.PerspectiveCamera(c.fov, scene.width / scene.height, c.near, c.far)
      : new THREE.OrthographicCamera(c.left, c.right, c.top, c.bottom, c.near, c.far);
    camera.position.fromArray(c.position);
    camera.up.fromArray(c.up);
    camera.lookAt(new THREE.Vector3().fromArray(c.target));
    camera.updateProjectionMatrix();
  }

  renderer.render(world, camera);
  window.renderInfo = info;
  window.renderState = 'done';
}

main().catch((e) => {
  window.renderError = String((e && e.stack) || e);
  window.renderState = 'error';
});
